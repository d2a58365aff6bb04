#!/usr/bin/env python3
"""Draws bench-reprice-drift's hourly price error (its --csv file) as an SVG line chart, with no
library: one polyline per policy over the simulated week.

    drift_plot.py <drift.csv> <out.svg> [title]
"""
import csv
import sys

W, H = 760, 360
LEFT, RIGHT, TOP, BOTTOM = 60, 20, 40, 50
COLOURS = {"oldest_first": "#c0392b", "adaptive": "#2471a3", "adaptive_half_budget": "#7d8a2e"}
NAMES = {"oldest_first": "oldest first (today)", "adaptive": "adaptive, same budget",
         "adaptive_half_budget": "adaptive, half the budget"}


def main():
    src, out = sys.argv[1], sys.argv[2]
    title = sys.argv[3] if len(sys.argv) > 3 else "Price error over a simulated week"
    rows = list(csv.DictReader(open(src)))
    series = [k for k in rows[0] if k != "hour"]
    hours = [int(r["hour"]) for r in rows]
    top = max(float(r[k]) for r in rows for k in series) * 1.1 or 1
    x = lambda h: LEFT + (h - hours[0]) / max(1, hours[-1] - hours[0]) * (W - LEFT - RIGHT)
    y = lambda v: TOP + (1 - v / top) * (H - TOP - BOTTOM)
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}" '
             'font-family="sans-serif" font-size="12">',
             f'<rect width="{W}" height="{H}" fill="white"/>',
             f'<text x="{W / 2}" y="22" text-anchor="middle" font-size="14">{title}</text>']
    for i in range(6):  # the error axis, in percent
        v = top * i / 5
        parts.append(f'<line x1="{LEFT}" x2="{W - RIGHT}" y1="{y(v):.1f}" y2="{y(v):.1f}" stroke="#ddd"/>')
        parts.append(f'<text x="{LEFT - 6}" y="{y(v) + 4:.1f}" text-anchor="end">{v:.2f} %</text>')
    for d in range(0, hours[-1] // 24 + 1):  # a tick a day
        h = d * 24
        if h < hours[0]:
            continue
        parts.append(f'<line x1="{x(h):.1f}" x2="{x(h):.1f}" y1="{H - BOTTOM}" y2="{H - BOTTOM + 5}" stroke="#333"/>')
        parts.append(f'<text x="{x(h):.1f}" y="{H - BOTTOM + 18}" text-anchor="middle">day {d}</text>')
    parts.append(f'<line x1="{LEFT}" x2="{W - RIGHT}" y1="{H - BOTTOM}" y2="{H - BOTTOM}" stroke="#333"/>')
    parts.append(f'<text x="{W / 2}" y="{H - 10}" text-anchor="middle">simulated time (hourly mean of the '
                 'error over every book)</text>')
    for n, k in enumerate(series):
        points = " ".join(f"{x(h):.1f},{y(float(r[k])):.1f}" for h, r in zip(hours, rows))
        colour = COLOURS.get(k, "#555")
        parts.append(f'<polyline fill="none" stroke="{colour}" stroke-width="1.5" points="{points}"/>')
        lx, ly = LEFT + 10 + n * 220, TOP + 4
        parts.append(f'<line x1="{lx}" x2="{lx + 20}" y1="{ly}" y2="{ly}" stroke="{colour}" stroke-width="3"/>')
        parts.append(f'<text x="{lx + 26}" y="{ly + 4}">{NAMES.get(k, k)}</text>')
    parts.append("</svg>")
    open(out, "w").write("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
