"""The plot: success % against one setting with its 95 % Wilson interval
as bars, one line per value of a second setting; below it the
reintegration class shares, the same lines. Or a measured figure's mean
with its 95 % t interval against the setting (--y). Written as PNG and SVG."""

import io
import json

from . import params
from .files import write_output
from .params import show
from .report import CLASSES, ReportError, varying
from .stats import MEASURED, MEASURED_NAMES

Y_CHOICES = ("success",) + MEASURED_NAMES


def order(values):
    """Numbers in numeric order, other values as they come."""
    if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
        return sorted(set(values))
    return list(dict.fromkeys(json.dumps(v) for v in values))


def plot(points_, x, by, stem, title=None, y="success", inputs=()):
    """Writes STEM.png and STEM.svg; returns the two file names."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ReportError(f"plot needs Matplotlib (Debian package python3-matplotlib): {error}") from None

    for key, option in ((x, "--x"), (by, "--by")):
        if key is not None and key not in params.PARAMS:
            raise ReportError(f"{option} {key}: unknown setting; known: {', '.join(params.PARAMS)}")
    if by == x:
        raise ReportError(f"--by {by}: the same setting as --x")
    if not points_:
        raise ReportError("no points to plot")
    if y not in Y_CHOICES:
        raise ReportError(f"--y {y}: expected one of {', '.join(Y_CHOICES)}")
    if len({p.build for p in points_}) > 1:
        raise ReportError("the points come from several builds: choose one with --build")
    if len({p.campaign for p in points_}) > 1:
        names = ", ".join(sorted({p.campaign for p in points_}))
        raise ReportError(f"the database holds several campaigns ({names}): choose one with --campaign")
    others = [k for k in varying(points_) if k not in (x, by)]
    if others:
        values = ", ".join(sorted({show(p.settings.get(others[0])) for p in points_}))
        raise ReportError(f"{others[0]} varies as well ({values}): choose its value with --where "
                          f"{others[0]}=VALUE or plot it with --by {others[0]}")

    numeric = all(isinstance(p.settings.get(x), (int, float)) and not isinstance(p.settings.get(x), bool)
                  for p in points_)
    xs = order([p.settings.get(x) for p in points_])
    if not numeric:
        labels = [show(json.loads(v)) for v in xs]
    lines = {}
    for p in points_:
        key = json.dumps(p.settings.get(by)) if by else ""
        lines.setdefault(key, []).append(p)

    plt.rcParams["svg.hashsalt"] = "tolvane-campaign"
    if y != "success":
        figure = plot_measured(plt, lines, x, by, y, numeric, xs, title or f"campaign {points_[0].campaign}")
        if not numeric:
            figure.axes[0].set_xticks(range(len(xs)), labels)
        return save(plt, figure, stem, inputs)
    figure = plt.figure(figsize=(8, 6.4), dpi=80)
    grid = figure.add_gridspec(2, 3, height_ratios=(1.6, 1), hspace=0.45, wspace=0.3)
    success = figure.add_subplot(grid[0, :])
    shares = [figure.add_subplot(grid[1, k]) for k in range(3)]
    for number, (key, members) in enumerate(lines.items()):
        positions = positions_of(members, x, numeric, xs)
        label = f"{by} = {show(json.loads(key))}" if by else None
        colour = f"C{number % 10}"
        judged = [(pos, p.figures) for pos, p in zip(positions, members) if p.figures.interval is not None]
        if judged:
            ys = [f.success_percent for _, f in judged]
            low = [f.success_percent - f.interval[0] * 100 for _, f in judged]
            high = [f.interval[1] * 100 - f.success_percent for _, f in judged]
            success.errorbar([pos for pos, _ in judged], ys, yerr=[low, high], marker="o", capsize=4,
                             color=colour, label=label)
        for axes, (column, caption) in zip(shares, CLASSES):
            known = [(pos, p.figures.reint_share(column)) for pos, p in zip(positions, members)
                     if p.figures.reint_share(column) is not None]
            if known:
                axes.plot([pos for pos, _ in known], [v for _, v in known], marker="o", color=colour)
    success.set_ylabel("Succesfull % (95 % Wilson interval)")
    success.set_xlabel(x)
    success.set_title(title or f"campaign {points_[0].campaign}")
    success.grid(True, alpha=0.3)
    if by:
        success.legend(fontsize="small")
    for axes, (_, caption) in zip(shares, CLASSES):
        axes.set_title(f"reintegration {caption}", fontsize="small")
        axes.set_ylim(-5, 105)
        axes.set_xlabel(x, fontsize="small")
        axes.grid(True, alpha=0.3)
    shares[0].set_ylabel("% of start-ups")
    for axes in [success] + shares:
        if not numeric:
            axes.set_xticks(range(len(xs)), labels)
    return save(plt, figure, stem, inputs)


def positions_of(members, x, numeric, xs):
    members.sort(key=lambda p: xs.index(p.settings.get(x) if numeric else json.dumps(p.settings.get(x))))
    return [p.settings.get(x) if numeric else xs.index(json.dumps(p.settings.get(x))) for p in members]


def plot_measured(plt, lines, x, by, y, numeric, xs, title):
    """One measured figure: its mean over the runs with the 95 % t interval."""
    caption, unit = next((c, u) for n, c, u, _ in MEASURED if n == y)
    figure = plt.figure(figsize=(8, 4.8), dpi=80)
    axes = figure.add_subplot(1, 1, 1)
    for number, (key, members) in enumerate(lines.items()):
        positions = positions_of(members, x, numeric, xs)
        known = [(pos, p.figures.measured[y]) for pos, p in zip(positions, members) if p.figures.measured[y]]
        if not known:
            continue
        means = [m for _, (m, _, _) in known]
        below = [0.0 if low is None else m - low for _, (m, low, _) in known]
        above = [0.0 if high is None else high - m for _, (m, _, high) in known]
        axes.errorbar([pos for pos, _ in known], means, yerr=[below, above], marker="o", capsize=4,
                      color=f"C{number % 10}", label=f"{by} = {show(json.loads(key))}" if by else None)
    axes.set_ylabel(f"{caption}" + (f" [{unit}]" if unit else "") + " (the runs' mean, 95 % interval)")
    axes.set_xlabel(x)
    axes.set_title(title)
    axes.grid(True, alpha=0.3)
    if by:
        axes.legend(fontsize="small")
    return figure


def save(plt, figure, stem, inputs):
    written = []
    for suffix, metadata in ((".png", {"Software": None}), (".svg", {"Date": None, "Creator": None})):
        data = io.BytesIO()
        figure.savefig(data, format=suffix[1:], metadata=metadata)
        written.append(write_output(stem + suffix, data.getvalue(), inputs, "plot"))
    plt.close(figure)
    return written
