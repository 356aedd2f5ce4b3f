#!/usr/bin/env python3
"""Draws the results of bench/run as one bar chart: for every benchmark and
reference, the median engine/reference ratio of wall time, CPU time and peak
memory, on a logarithmic axis with the 1.0 line (below it the engine does
better). It reads the Markdown that bench/run prints: every table whose
columns are named "ENGINE / REFERENCE (median, per pair)", under the bold
heading of its benchmark. Uses matplotlib (Debian's python3-matplotlib).

    python3 bench/chart.py [README [PNG]]

draws the results block of README (default bench/README.md; "-": bench/run's
Markdown on standard input) into PNG (default bench/results.png, beside the
bench/README.md). bench/run calls draw(), which hands the drawing to Debian's
/usr/bin/python3 when the interpreter running it has no matplotlib.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
METRICS = [("wall s", "wall time"), ("CPU s", "CPU time"), ("peak RSS MiB", "peak memory")]
COLOURS = ["#3a6ea5", "#e0a030", "#7a5195"]
DEBIAN_PYTHON = "/usr/bin/python3"


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def parse(text):
    """([(label, {metric: ratio})], [benchmark names]) in the order of the
    text: one item per benchmark and reference."""
    groups, names, heading, header = [], [], "", None
    for line in text.splitlines():
        m = re.match(r"^\*\*(.+)\*\*$", line.strip())
        if m:
            heading, header = m.group(1), None
            continue
        if not line.startswith("|"):
            header = None
            continue
        row = cells(line)
        if header is None:
            header = row
            continue
        if set("".join(row)) <= set("-: "):
            continue
        for i, name in enumerate(header):
            m = re.match(r"^(.+?) / (.+?) \(median", name)
            if not m or i >= len(row):
                continue
            ratio = re.match(r"^([0-9.]+)×", row[i])
            if not ratio:
                continue
            numbered = re.match(r"^(\d+[a-z]?)\. *(.*)$", heading)
            number = "#" + numbered.group(1) if numbered else heading
            label = "%s vs %s" % (number, m.group(2))
            group = next((g for g in groups if g[0] == label), None)
            if group is None:
                group = (label, {})
                groups.append(group)
                if numbered:
                    name = "%s %s" % (number, re.sub(r" *\(.*?\)", "", numbered.group(2)))
                    if name not in names:
                        names.append(name)
            group[1][row[0]] = float(ratio.group(1))
    return groups, names


def draw(text, out, title="bench/run: the engine's figure over the reference's (median of rounds)"):
    """Draws the ratios of text (bench/run's Markdown) into the PNG out.
    Returns out, or None when text holds no ratio."""
    groups, names = parse(text)
    if not groups:
        return None
    try:
        import matplotlib
    except ImportError:
        if sys.executable == DEBIAN_PYTHON:
            raise
        subprocess.run([DEBIAN_PYTHON, os.path.abspath(__file__), "-", out], input=text.encode(),
                       stdout=subprocess.DEVNULL, check=True)
        return out
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    width = 0.8 / len(METRICS)
    fig, ax = plt.subplots(figsize=(max(8, 1.1 * len(groups) + 2), 5), dpi=100)
    for k, (key, name) in enumerate(METRICS):
        xs, ys = [], []
        for i, (_, ratios) in enumerate(groups):
            if key in ratios:
                xs.append(i + (k - (len(METRICS) - 1) / 2) * width)
                ys.append(ratios[key])
        # Each bar runs from the 1.0 line to its ratio: up when the engine
        # takes more, down when it takes less.
        bars = ax.bar(xs, [y - 1 for y in ys], width, bottom=1, label=name, color=COLOURS[k])
        ax.bar_label(bars, labels=["%.2f" % y for y in ys], fontsize=7, padding=2)
    ax.axhline(1.0, color="#c0392b", linewidth=1.2, linestyle="--", label="1.0: the reference")
    ax.set_yscale("log")
    every = [r for g in groups for r in g[1].values()]
    low, high = min(every + [1.0]) / 1.5, max(every + [1.0]) * 1.5
    ax.set_ylim(low, high)
    ticks = [t for t in (0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32) if low <= t <= high]
    ax.set_yticks(ticks)
    ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: "%g×" % v))
    ax.set_ylabel("engine / reference (log scale; lower is better)")
    # The benchmarks' names under the axis, as many to a line as fit the
    # figure's width (about 6.5 pixels a character), so none is cut.
    room = int(fig.get_figwidth() * fig.dpi / 6.5)
    rows = []
    for name in names:
        if rows and len(rows[-1]) + 4 + len(name) <= room:
            rows[-1] += "    " + name
        else:
            rows.append(name)
    if rows:
        fig.text(0.5, 0.01, "\n".join(rows), ha="center", va="bottom", fontsize=8,
                 color="#444444")
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels([label for label, _ in groups], fontsize=8, rotation=20, ha="right")
    ax.set_xlim(-0.6, len(groups) - 0.4)
    ax.set_title(title, fontsize=10)
    ax.legend(fontsize=8, loc="upper left")
    ax.grid(axis="y", which="both", alpha=0.25)
    fig.tight_layout(rect=(0, 0.035 * len(rows), 1, 1))
    fig.savefig(out, metadata={"Software": None})
    plt.close(fig)
    return out


def results_block(readme):
    with open(readme) as f:
        text = f.read()
    a, b = text.find("<!-- results begin -->"), text.find("<!-- results end -->")
    if a < 0 or b < a:
        raise SystemExit("%s has no results markers" % readme)
    return text[a:b]


def main():
    readme = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "README.md")
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "results.png")
    text = sys.stdin.read() if readme == "-" else results_block(readme)
    if not draw(text, out):
        raise SystemExit("no engine/reference ratios in %s" % readme)
    print(out)


if __name__ == "__main__":
    main()
