#!/usr/bin/env python3
"""Queue drain of one service instance: registers BOOKS books over one kept-alive connection, adds
the tokens, then watches the callback sink's file until every book is priced or SECONDS have
passed. Prints key=value: books priced, seconds from the first callback to the last one seen, and
the rate in books per second.

    drain.py <service port> <callbacks.jsonl> <books> <seconds> <token>...
"""
import http.client
import json
import os
import sys
import time
import urllib.parse


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def main():
    port, out, books, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    tokens = sys.argv[5:]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for i in range(books):
        body = urllib.parse.urlencode({"isbn": "97871%08d" % i, "out_id": "D%d" % i, "user_id": "u1",
                                       "query_index": 1, "min_shipping_fee": 5, "min_price": 9.9})
        conn.request("POST", "/api/goods/query", body, {"Content-Type": "application/x-www-form-urlencoded"})
        conn.getresponse().read()
    conn.request("POST", "/api/token/add", json.dumps([{"username": t, "token": t} for t in tokens]),
                 {"Content-Type": "application/json"})
    conn.getresponse().read()
    conn.close()
    start = time.monotonic()
    first = None
    got = 0
    last_change = None
    while True:
        n = count_lines(out)
        now = time.monotonic()
        if n > got:
            got = n
            last_change = now
            if first is None:
                first = now
        if got >= books or (first is not None and now - first >= seconds) or now - start > seconds + 30:
            break
        time.sleep(0.05)
    span = (last_change - first) if first is not None and last_change is not None else 0.0
    # The first callback opens the clock: books after it over the time they took.
    rate = (got - 1) / span if span > 0 else 0.0
    print("priced=%d span_s=%.2f rate=%.3f" % (got, span, rate))


if __name__ == "__main__":
    main()
