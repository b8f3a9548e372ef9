#!/usr/bin/env python3
"""Ratios of the table benchmarks to their baselines, and a chart of them.

    scripts/plot-bench.py build-bench/bench.json              # print the ratio table
    scripts/plot-bench.py build-bench/bench.json --svg FILE   # ... and draw the chart

Each benchmark's label names its baseline of the same table size, measured in the same run:
"memchr" (BM_Memchr), "memcpy" (BM_Memcpy), "walk" (BM_TableSpan: the figure is in walks).
Only the Python standard library is used.
"""
import argparse
import json
import math
import sys

BASELINES = {"memchr": "BM_Memchr", "memcpy": "BM_Memcpy", "walk": "BM_TableSpan"}


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        # "BM_Name/size", or "BM_Name/size/manual_time" for a benchmark that times itself.
        name, _, rest = b["name"].partition("/")
        size = rest.split("/")[0]
        key = (name, int(size))
        # With --benchmark_repetitions the fastest repetition counts: on a shared machine the
        # slower ones measure the neighbours.
        if key not in runs or b["real_time"] < runs[key]["real_time"]:
            runs[key] = b
    return data.get("context", {}), runs


def ratios(runs):
    """[(name, size, time ns, ratio, baseline label)] for every benchmark with a baseline."""
    out = []
    for (name, size), b in sorted(runs.items()):
        label = b.get("label", "")
        if label not in BASELINES:
            continue
        base = runs.get((BASELINES[label], size))
        if base is None:
            continue
        t, unit = b["real_time"], base["real_time"]
        out.append((name, size, t, t / unit, label))
    return out


def print_table(rows):
    by_name = {}
    sizes = sorted({r[1] for r in rows})
    for name, size, _, ratio, label in rows:
        by_name.setdefault((name, label), {})[size] = ratio
    head = "%-28s %-9s" % ("operation", "against") + "".join("%10s" % ("%d KiB" % (s // 1024))
                                                             for s in sizes)
    print(head)
    print("-" * len(head))
    for (name, label), row in by_name.items():
        cells = "".join("%10s" % ("%.2f" % row[s] if s in row else "-") for s in sizes)
        print("%-28s %-9s" % (name[3:], label) + cells)


def svg(rows, path, title):
    """One line per operation: ratio (log scale) against table size (log2 scale)."""
    series = {}
    for name, size, _, ratio, label in rows:
        if label == "walk" and name != "BM_RefreshEntryPoint":
            continue  # the quadratic searches are in walks and far off this scale
        series.setdefault("%s (x %s)" % (name[3:], label), []).append((size, max(ratio, 0.01)))
    width, height, left, right, top, bottom = 980, 560, 70, 330, 40, 50
    sizes = sorted({s for pts in series.values() for s, _ in pts})
    lo = min(r for pts in series.values() for _, r in pts)
    hi = max(r for pts in series.values() for _, r in pts)
    ylo, yhi = math.floor(math.log10(lo)), math.ceil(math.log10(hi))
    xlo, xhi = math.log2(sizes[0]), math.log2(sizes[-1])

    def x(s):
        return left + (math.log2(s) - xlo) / (xhi - xlo) * (width - left - right)

    def y(r):
        return top + (yhi - math.log10(r)) / (yhi - ylo) * (height - top - bottom)

    colours = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
               "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939", "#8c6d31", "#843c39",
               "#7b4173", "#3182bd", "#e6550d", "#31a354", "#756bb1", "#636363", "#a55194",
               "#6b6ecf", "#b5cf6b", "#e7ba52", "#d6616b", "#ce6dbd"]
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'font-family="sans-serif" font-size="11">' % (width, height),
             '<rect width="100%" height="100%" fill="white"/>',
             '<text x="%d" y="20" font-size="14">%s</text>' % (left, title)]
    for e in range(ylo, yhi + 1):
        for m in (1, 2, 5):
            r = m * 10 ** e
            if r < 10 ** ylo or r > 10 ** yhi:
                continue
            parts.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>'
                         % (left, width - right, y(r), y(r)))
            parts.append('<text x="%d" y="%.1f" text-anchor="end">%g</text>'
                         % (left - 6, y(r) + 4, r))
    for s in sizes:
        parts.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#ddd"/>'
                     % (x(s), x(s), top, height - bottom))
        parts.append('<text x="%.1f" y="%d" text-anchor="middle">%d KiB</text>'
                     % (x(s), height - bottom + 16, s // 1024))
    parts.append('<text x="%d" y="%d" text-anchor="middle">table size</text>'
                 % ((left + width - right) // 2, height - 10))
    parts.append('<text x="16" y="%d" transform="rotate(-90 16 %d)" text-anchor="middle">'
                 'time / baseline of the same size</text>' % (height // 2, height // 2))
    for i, (label, pts) in enumerate(sorted(series.items())):
        c = colours[i % len(colours)]
        pts.sort()
        d = " ".join("%.1f,%.1f" % (x(s), y(r)) for s, r in pts)
        parts.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="1.5"/>' % (d, c))
        for s, r in pts:
            parts.append('<circle cx="%.1f" cy="%.1f" r="2.5" fill="%s"/>' % (x(s), y(r), c))
        ly = top + 6 + i * 18
        parts.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" stroke-width="2"/>'
                     % (width - right + 14, width - right + 34, ly, ly, c))
        parts.append('<text x="%d" y="%d">%s</text>' % (width - right + 40, ly + 4, label))
    parts.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", help="Google Benchmark JSON output (--benchmark_out)")
    parser.add_argument("--svg", help="write the chart of the ratios to this file")
    args = parser.parse_args()
    context, runs = load(args.json)
    rows = ratios(runs)
    if not rows:
        sys.exit("%s: no benchmark with a known baseline" % args.json)
    print_table(rows)
    if args.svg:
        svg(rows, args.svg, "Table operations against memchr / memcpy of the same table")


if __name__ == "__main__":
    main()
