#!/usr/bin/env python3
"""Reads bench-tsproxy's log of one pricing run and prints the cycle figures as one RESULT line.

usage: cycle_report.py PROXY_LOG CURL_OWN_FILE CURL_SAME_CA_FILE
  PROXY_LOG          lines "NAME ID accept first_up last_up first_down last_down close bytes_up bytes_down" (us)
  CURL_OWN_FILE      curl's time_total (seconds, one a line) of the direct searches trusting the test CA only
  CURL_SAME_CA_FILE  the same for the direct searches trusting the system bundle plus the test CA

The earliest "sim" connections are the direct curl searches through the relay, in this order: as many
as CURL_OWN_FILE has lines, then as many as CURL_SAME_CA_FILE has. The service's searches are the
"sim" connections after them; its callbacks are the "sink" connections. Each search is paired with
the first callback that arrives after it and before the next search.
"""
import statistics
import sys


def stats(xs):
    if not xs:
        return (0.0, 0.0, 0.0, 0.0)
    return (statistics.mean(xs), statistics.median(xs), min(xs), max(xs))


def read_times(path):
    return [float(x) * 1000 for x in open(path).read().split()]


def main():
    log, own_file, same_file = sys.argv[1:4]
    curl_own, curl_same = read_times(own_file), read_times(same_file)
    sim, sink = [], []
    for line in open(log):
        f = line.split()
        if len(f) != 10:
            continue
        rec = dict(zip(("accept", "first_up", "last_up", "first_down", "last_down", "close"), map(int, f[2:8])))
        (sim if f[0] == "sim" else sink).append(rec)
    sim.sort(key=lambda r: r["accept"])
    sink.sort(key=lambda r: r["accept"])

    def seen(recs):
        return [(r["last_down"] - r["accept"]) / 1000 for r in recs if r["last_down"] >= 0]

    n_own, n_same = len(curl_own), len(curl_same)
    relay_own = seen(sim[:n_own])
    relay_same = seen(sim[n_own:n_own + n_same])
    searches = sim[n_own + n_same:]

    total, after_answer, search_seen, spacing = [], [], [], []
    unpaired = 0
    for i, s in enumerate(searches):
        nxt = searches[i + 1]["accept"] if i + 1 < len(searches) else float("inf")
        cb = next((c for c in sink if s["accept"] < c["accept"] < nxt), None)
        if i > 0:
            spacing.append((s["accept"] - searches[i - 1]["accept"]) / 1000)
        if cb is None or s["last_down"] < 0:
            unpaired += 1
            continue
        total.append((cb["accept"] - s["accept"]) / 1000)
        after_answer.append((cb["accept"] - s["last_down"]) / 1000)
        search_seen.append((s["last_down"] - s["accept"]) / 1000)

    out = {"cycles": len(total), "unpaired": unpaired, "callbacks": len(sink)}
    for name, xs in (("total", total), ("curl_own", curl_own), ("curl_same_ca", curl_same),
                     ("relay_own", relay_own), ("relay_same_ca", relay_same), ("service_search", search_seen),
                     ("after_answer", after_answer), ("spacing", spacing)):
        m = stats(xs)
        out[name + "_mean_ms"] = "%.3f" % m[0]
        out[name + "_p50_ms"] = "%.3f" % m[1]
        out[name + "_min_ms"] = "%.3f" % m[2]
        out[name + "_max_ms"] = "%.3f" % m[3]
    print("RESULT " + " ".join("%s=%s" % kv for kv in out.items()))


if __name__ == "__main__":
    main()
