"""The report of a fault-space scan database (tolvane-scan --db): classes
per area and per field, weighted by the experiments each row stands for,
with 95 % Wilson intervals where the scan drew a sample; the pruning
check; a heat map (field x bit, the worst class) and a time picture
(injection instant x class) as PNG and SVG."""

import csv
import os
import sqlite3

from .stats import wilson

CLASSES = ["masked", "latent", "detected-reintegrated", "detected", "value-failure", "propagated",
           "cluster-failure", "run-error"]
COLOURS = ["#d9d9d9", "#9ecae1", "#a1d99b", "#31a354", "#fd8d3c", "#de2d26", "#67000d", "#000000"]
AREAS = ["status", "control", "message", "crc"]


class ScanReportError(Exception):
    pass


def load(db):
    if not os.path.exists(db):
        raise ScanReportError(f"{db}: no such file")
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        try:
            settings = dict(con.execute("SELECT key, value FROM scan_settings"))
            sites = {row[0]: {"area": row[1], "field": row[2], "word": row[3], "bit": row[4], "field_bit": row[5]}
                     for row in con.execute("SELECT site, area, field, word, bit, field_bit FROM scan_sites")}
            rows = con.execute("SELECT instant, site, outcome, weight, how FROM scan_results "
                               "ORDER BY instant, site, how").fetchall()
            chunks = con.execute("SELECT count(*), coalesce(sum(seconds), 0) FROM scan_chunks").fetchone()
        except sqlite3.DatabaseError as error:
            raise ScanReportError(f"{db}: not a scan database: {error}") from None
    if not settings:
        raise ScanReportError(f"{db}: not a scan database (no settings)")
    return settings, sites, rows, chunks


class Figures:
    """Counts per class of a group of experiments: `experiments` (every
    experiment stood for: merged ones count) and `runs` (experiments the
    scan ran)."""

    def __init__(self):
        self.experiments = [0] * len(CLASSES)
        self.runs = 0

    def add(self, outcome, weight, how):
        self.experiments[CLASSES.index(outcome)] += weight
        if how == "run":
            self.runs += 1

    @property
    def total(self):
        return sum(self.experiments)

    def worst(self):
        worst = -1
        for i, n in enumerate(self.experiments):
            if n:
                worst = i
        return worst


def summarise(settings, sites, rows):
    areas, fields, instants = {}, {}, {}
    cells = {}
    checks = [0, 0]
    members = {}
    for instant, site, outcome, weight, how in rows:
        if how == "merged":
            members[(instant, site)] = outcome
    for instant, site, outcome, weight, how in rows:
        if how == "check":
            checks[0] += 1
            checks[1] += members.get((instant, site)) == outcome
            continue
        s = sites[site]
        # Each experiment counts once: a representative's weight counts
        # its merged members, a merged row 0.
        areas.setdefault(s["area"], Figures()).add(outcome, weight, how)
        fields.setdefault((s["area"], s["field"]), Figures()).add(outcome, weight, how)
        instants.setdefault(instant, Figures()).add(outcome, 1, how)
        cell = cells.setdefault((s["area"], s["field"], s["field_bit"]), Figures())
        cell.add(outcome, 1, how)
    return areas, fields, instants, cells, checks


def share_text(n, total, sampled):
    if total == 0:
        return "-"
    text = f"{100.0 * n / total:.2f}%"
    if sampled:
        low, high = wilson(n, total)
        text += f" [{100 * low:.2f}, {100 * high:.2f}]"
    return text


def table(title, groups, settings, sampled, space_of):
    lines = [title]
    head = ["", "space", "experiments", "runs"] + CLASSES
    out = [head]
    for key, f in groups:
        out.append([key, str(space_of(key)), str(f.total), str(f.runs)] +
                   [f"{n}" + (f" ({share_text(n, f.total, sampled)})" if sampled else "") for n in f.experiments])
    widths = [max(len(r[i]) for r in out) for i in range(len(head))]
    for r in out:
        lines.append("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
    return "\n".join(lines) + "\n"


def text_report(db):
    settings, sites, rows, chunks = load(db)
    sampled = settings.get("sample", "0") != "0"
    areas, fields, instants, cells, checks = summarise(settings, sites, rows)
    n_instants = len(range(int(settings["from_us"]), int(settings["to_us"]), int(settings["step_us"])))
    bits = {}
    for s in sites.values():
        bits[s["area"]] = bits.get(s["area"], 0) + 1
        bits[(s["area"], s["field"])] = bits.get((s["area"], s["field"]), 0) + 1
    total = Figures()
    for f in areas.values():
        for i, n in enumerate(f.experiments):
            total.experiments[i] += n
        total.runs += f.runs
    out = [f"scan {db}: target {settings['target']}, {settings['effect']}, window {settings['from_us']} .. "
           f"{settings['to_us']} us step {settings['step_us']} ({n_instants} instants), horizon "
           f"{settings['horizon_rounds']} rounds, start-up at {float(settings['startup_us']):.3f} us, "
           f"cluster cycle {settings['cycle_us']} us"]
    out.append(f"fault space {settings['space']} ({len(sites)} bits x {n_instants} instants); "
               f"{'sample of ' + settings['sample'] + ', ' if sampled else ''}{total.total} experiments stored in "
               f"{chunks[0]} chunks, {total.runs} run" +
               (f" (pruning factor {total.total / total.runs:.1f})" if total.runs else "") +
               f", {chunks[1]:.0f} processor-seconds in chunks")
    out.append(f"pruning check: {checks[1]} of {checks[0]} merged experiments run whole agree with their merged row")
    out.append("")
    order = [a for a in AREAS if a in areas]
    out.append(table("per area (experiments per class" + (", share with 95% Wilson interval" if sampled else "") +
                     ")", [(a, areas[a]) for a in order] + [("all", total)], settings, sampled,
                     lambda k: (len(sites) if k == "all" else bits[k]) * n_instants))
    out.append(table("per field", [(f"{a}/{fld}", fields[(a, fld)]) for (a, fld) in sorted(fields, key=lambda k: (
        AREAS.index(k[0]), min(s["word"] * 64 + s["bit"] for s in sites.values() if (s["area"], s["field"]) == k)))],
        settings, sampled, lambda k: bits[tuple(k.split("/", 1))] * n_instants))
    return "\n".join(out)


def write_csv(db, path):
    settings, sites, rows, _ = load(db)
    _, fields, _, _, _ = summarise(settings, sites, rows)
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["area", "field", "experiments", "runs"] + CLASSES)
        for (area, field), fig in sorted(fields.items()):
            w.writerow([area, field, fig.total, fig.runs] + fig.experiments)


def save(plt, fig, stem, paths):
    fig.tight_layout()
    for ext in ("png", "svg"):
        path = f"{stem}.{ext}"
        fig.savefig(path, dpi=150, metadata={"Date": None} if ext == "svg" else None)
        paths.append(path)
    plt.close(fig)


def plots(db, stem):
    """Writes STEM-heatmap.png/.svg and STEM-time.png/.svg; returns the paths."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import BoundaryNorm, ListedColormap
    from matplotlib.patches import Patch

    settings, sites, rows, _ = load(db)
    _, _, instants, cells, _ = summarise(settings, sites, rows)
    matplotlib.rcParams["svg.hashsalt"] = "tolvane-scan"
    field_order = []
    for s in sorted(sites.values(), key=lambda s: (AREAS.index(s["area"]), s["word"], s["bit"])):
        key = (s["area"], s["field"])
        if key not in field_order:
            field_order.append(key)
    width = max([s["field_bit"] for s in sites.values()] + [0]) + 1
    grid = [[-1] * width for _ in field_order]
    for (area, field, bit), f in cells.items():
        grid[field_order.index((area, field))][bit] = f.worst()
    cmap = ListedColormap(["#ffffff"] + COLOURS)
    norm = BoundaryNorm([i - 1.5 for i in range(len(CLASSES) + 2)], cmap.N)
    paths = []
    height = max(4.0, 0.09 * len(field_order) + 1.5)
    fig, ax = plt.subplots(figsize=(8, height))
    ax.imshow(grid, aspect="auto", interpolation="nearest", cmap=cmap, norm=norm)
    step = max(1, len(field_order) // 60)
    ax.set_yticks(range(0, len(field_order), step))
    ax.set_yticklabels([f"{a}/{f}" for a, f in field_order[::step]], fontsize=5)
    ax.set_xticks(range(width))
    ax.set_xlabel("bit within the field")
    ax.set_title(f"tolvane-scan: worst class per field and bit (target {settings['target']}, {settings['effect']})",
                 fontsize=9)
    used = sorted({v for row in grid for v in row if v >= 0})
    ax.legend(handles=[Patch(color=COLOURS[i], label=CLASSES[i]) for i in used], fontsize=6,
              loc="upper left", bbox_to_anchor=(1.01, 1.0))
    save(plt, fig, f"{stem}-heatmap", paths)

    times = sorted(instants)
    fig, ax = plt.subplots(figsize=(9, 4))
    bottom = [0] * len(times)
    for i, name in enumerate(CLASSES):
        values = [instants[t].experiments[i] for t in times]
        if not any(values):
            continue
        ax.bar(times, values, bottom=bottom, width=float(settings["step_us"]), color=COLOURS[i], label=name,
               linewidth=0)
        bottom = [b + v for b, v in zip(bottom, values)]
    ax.set_xlabel("injection instant (simulated us)")
    ax.set_ylabel("experiments (bits) per instant")
    ax.set_title("tolvane-scan: classes by injection instant", fontsize=9)
    ax.legend(fontsize=6, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    save(plt, fig, f"{stem}-time", paths)
    return paths
