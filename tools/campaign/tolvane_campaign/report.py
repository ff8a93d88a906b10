"""The report: per point its run count, the success share ("Succesfull %",
the falls over all judged bursts of its runs) with its 95 % Wilson
interval, the reintegration class shares, FP and CF, and with measurements
the mean of every measured figure with its 95 % t interval; as a table, as
CSV, one CSV row per run, as Markdown; and the difference of two sets of
points with its interval. A point is one build's runs of one setting: the
runs of two builds never pool."""

import csv
import io
import json

from . import params, stats
from .params import show
from .stats import MEASURED, MEASURED_NAMES, PointFigures

CLASSES = (("reint_half", "(0 .. n/2>"), ("reint_round", "(n/2 + 1 .. n>"), ("reint_late", "more than n"))

CSV_FIGURES = ("runs", "failed", "judgements", "falls", "success_percent", "ci_low", "ci_high", "half_width",
               "reint_half_percent", "reint_round_percent", "reint_late_percent", "reint_count",
               "fp_count", "cf_count", "fp_per_run", "cf_per_run")


class ReportError(Exception):
    pass


class Point:
    def __init__(self, campaign, settings, rows, build):
        self.campaign, self.settings, self.build, self.rows = campaign, settings, build, rows
        self.figures = PointFigures(rows)
        self.version = next((r["version"] for r in rows if r.get("version")), None)


def build_name(build):
    return build or "unknown"


def parse_where(texts, option="--where "):
    """["n=4", "effect=flip"] -> {"n": 4, "effect": "flip"}, values in the
    settings' canonical form."""
    where = {}
    for text in texts:
        key, equals, value = text.partition("=")
        if not equals:
            raise ReportError(f"{option}{text}: expected KEY=VALUE")
        if key not in params.PARAMS:
            raise ReportError(f"{option}{text}: unknown setting {key}; known: {', '.join(params.PARAMS)}")
        try:
            raw = json.loads(value)
        except ValueError:
            raw = value
        try:
            where[key] = params.check_value(key, raw, option)
        except params.SettingError as error:
            raise ReportError(str(error)) from None
    return where


def points(store, campaign=None, where=None, build=None):
    """The points in the database (of one build when given; a prefix of it
    does), campaign by campaign, in the order of the settings that vary."""
    if campaign is not None and campaign not in store.campaign_names():
        known = ", ".join(store.campaign_names()) or "none"
        raise ReportError(f"no campaign {campaign} in the database (campaigns: {known})")
    groups = {}
    for row in store.rows(campaign):
        if build is None or row["build"].startswith(build):
            groups.setdefault((row["campaign"], row["point"], row["build"]), []).append(row)
    out = []
    for (name, key, run_build), rows in groups.items():
        settings = json.loads(key)
        if where and any(settings.get(k) != v for k, v in where.items()):
            continue
        out.append(Point(name, settings, rows, run_build))
    keys = varying(out)
    out.sort(key=lambda p: (p.campaign, [sort_key(p.settings.get(k)) for k in keys], p.build))
    return out


def builds(points_):
    """{build: (tolvane-batch version, runs)} of the points, in order."""
    out = {}
    for p in points_:
        version, runs = out.get(p.build, (p.version, 0))
        out[p.build] = (version or p.version, runs + len(p.rows))
    return out


def builds_text(points_):
    return ", ".join(f"{build_name(b)} ({v or 'version unknown'}, {n} run{'s' if n != 1 else ''})"
                     for b, (v, n) in builds(points_).items())


def sort_key(value):
    """Numbers by value, before everything else by its JSON text."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return (0, value, "")
    return (1, 0, json.dumps(value))


def varying(points_):
    """The settings that differ between the points, in parameter order."""
    keys = []
    for key in params.PARAMS:
        values = {json.dumps(p.settings.get(key)) for p in points_}
        if len(values) > 1:
            keys.append(key)
    return keys


def percent(value):
    return "-" if value is None else f"{value:.2f}"


def number(value):
    return "-" if value is None else f"{value:.6g}"


def interval_text(figure):
    """"12.3 (10.1 .. 14.5)" of stats.mean_interval's answer."""
    if figure is None:
        return "-"
    mean, low, high = figure
    return number(mean) if low is None else f"{number(mean)} ({number(low)} .. {number(high)})"


def layout(table):
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    return ["  " + "  ".join(cell.rjust(w) for cell, w in zip(row, widths)).rstrip() for row in table]


def columns_of(mine):
    """The settings that vary and, with several builds, the build."""
    keys = varying(mine)
    several = len({p.build for p in mine}) > 1
    return keys, several


def point_cells(p, keys, several):
    return [show(p.settings.get(k)) for k in keys] + ([build_name(p.build)] if several else [])


def text_report(points_):
    """The table, campaign by campaign: the fixed settings and the builds
    above, one line per point below; with measurements a second table of
    the measured figures."""
    lines = []
    for name in dict.fromkeys(p.campaign for p in points_):
        mine = [p for p in points_ if p.campaign == name]
        keys, several = columns_of(mine)
        fixed = [k for k in params.PARAMS if k not in keys and k in mine[0].settings]
        lines.append(f"campaign {name}: {len(mine)} point{'s' if len(mine) != 1 else ''}")
        lines.append("  fixed: " + " ".join(f"{k}={show(mine[0].settings[k])}" for k in fixed))
        lines.append("  builds: " + builds_text(mine))
        head = keys + (["build"] if several else [])
        header = head + ["runs", "failed", "judged", "Succesfull %", "95 % interval"] + \
            [caption for _, caption in CLASSES] + ["count", "FP/run", "CF/run"]
        table = [header]
        for p in mine:
            f = p.figures
            interval = "-" if f.interval is None else \
                f"{f.interval[0] * 100:.2f} .. {f.interval[1] * 100:.2f}"
            table.append(point_cells(p, keys, several) +
                         [str(f.runs), str(f.failed), str(f.judgements), percent(f.success_percent), interval] +
                         [percent(f.reint_share(c)) for c, _ in CLASSES] +
                         [str(f.reint_count), percent(f.per_run(f.fp)), percent(f.per_run(f.cf))])
        lines += layout(table)
        if any(p.figures.measured_runs for p in mine):
            lines.append("  measured, mean (95 % interval) over the runs:")
            table = [head + ["runs"] + [caption + (f" [{unit}]" if unit else "") for _, caption, unit, _ in MEASURED]]
            for p in mine:
                table.append(point_cells(p, keys, several) + [str(p.figures.measured_runs)] +
                             [interval_text(p.figures.measured[n]) for n in MEASURED_NAMES])
            lines += layout(table)
        lines.append("")
    return "\n".join(lines)


def setting_keys(points_):
    return [k for k in params.PARAMS if any(k in p.settings for p in points_)]


def setting_cells(p, keys):
    return [json.dumps(v) if isinstance(v := p.settings.get(k), list) else v for k in keys]


def csv_rows(points_):
    """Header and rows: campaign, build, every setting, then CSV_FIGURES and
    each measured figure's mean and interval."""
    keys = setting_keys(points_)
    measured = [f"{n}_{part}" for n in MEASURED_NAMES for part in ("mean", "ci_low", "ci_high")]
    yield ["campaign", "build"] + keys + list(CSV_FIGURES) + ["measured_runs"] + measured
    for p in points_:
        f = p.figures
        low, high = f.interval if f.interval is not None else (None, None)
        values = {
            "runs": f.runs, "failed": f.failed, "judgements": f.judgements, "falls": f.falls,
            "success_percent": f.success_percent,
            "ci_low": None if low is None else low * 100, "ci_high": None if high is None else high * 100,
            "half_width": None if f.interval is None else f.half_width,
            "reint_count": f.reint_count, "fp_count": f.fp, "cf_count": f.cf,
            "fp_per_run": f.per_run(f.fp), "cf_per_run": f.per_run(f.cf),
        }
        for column, _ in CLASSES:
            values[column + "_percent"] = f.reint_share(column)
        figures = []
        for n in MEASURED_NAMES:
            figures += list(f.measured[n] or (None, None, None))
        yield [p.campaign, p.build] + setting_cells(p, keys) + \
            [blank(values[c]) for c in CSV_FIGURES] + [f.measured_runs] + [blank(v) for v in figures]


RUN_FIELDS = ("status", "reason", "host", "started", "wall_seconds", "sim_time_us", "steps", "stopped_by") + \
    ("injections", "fall_count", "no_fall_count", "reint_half", "reint_round", "reint_late", "reint_count",
     "fp_count", "cf_count", "success_percent", "fingerprint")


def run_rows(points_):
    """One row per run: campaign, build, every setting, seed, what the run
    gave and its measured figures (empty without measurements)."""
    keys = setting_keys(points_)
    yield ["campaign", "build"] + keys + ["seed"] + list(RUN_FIELDS) + list(MEASURED_NAMES)
    for p in points_:
        for r in sorted(p.rows, key=lambda r: r["seed"]):
            measured = stats.measured_values(json.loads(r["result_json"])) if r.get("result_json") else {}
            yield [p.campaign, p.build] + setting_cells(p, keys) + [r["seed"]] + \
                [blank(r.get(c)) for c in RUN_FIELDS] + [blank(measured.get(n)) for n in MEASURED_NAMES]


def blank(value):
    return "" if value is None else value


def csv_text(rows):
    out = io.StringIO()
    csv.writer(out).writerows(rows)
    return out.getvalue()


# ---- differences --------------------------------------------------------------------
def pairs(first, second, against=()):
    """The points of `first` and `second` that agree on every setting but
    those in `against`: [(a, b)]. Raises ReportError when a point has no
    partner."""
    def identity(p):
        return json.dumps({k: v for k, v in p.settings.items() if k not in against}, sort_keys=True)
    partners = {}
    for p in second:
        partners.setdefault(identity(p), []).append(p)
    out = []
    for p in first:
        for q in partners.get(identity(p), []):
            out.append((p, q))
    if not out:
        raise ReportError("no point of the first set has a partner with the same settings in the second")
    return out


def compare_text(matched, first_name, second_name):
    """Per pair: both success shares and their difference (first minus
    second) with Newcombe's 95 % interval, in percentage points; with
    measurements on both sides, each measured figure's difference of means
    with Welch's interval."""
    keys = varying([p for pair in matched for p in pair])
    lines = [f"difference: {first_name} minus {second_name}, 95 % intervals"]
    table = [keys + ["runs", "Succesfull % A", "Succesfull % B", "difference", "95 % interval"]]
    for a, b in matched:
        d = stats.newcombe_difference(a.figures.falls, a.figures.judgements, b.figures.falls, b.figures.judgements)
        table.append([show(a.settings.get(k)) for k in keys] + [f"{a.figures.runs}/{b.figures.runs}",
                     percent(a.figures.success_percent), percent(b.figures.success_percent)] +
                     (["-", "-"] if d is None else [f"{d[0] * 100:+.2f}", f"{d[1] * 100:+.2f} .. {d[2] * 100:+.2f}"]))
    lines += layout(table)
    if any(a.figures.measured_runs and b.figures.measured_runs for a, b in matched):
        lines.append("  measured, difference of the means (95 % Welch interval):")
        table = [keys + [caption for _, caption, _, _ in MEASURED]]
        for a, b in matched:
            cells = []
            for n in MEASURED_NAMES:
                d = stats.welch_difference(a.figures.values[n], b.figures.values[n])
                cells.append("-" if d is None else f"{d[0]:+.6g} ({d[1]:+.6g} .. {d[2]:+.6g})")
            table.append([show(a.settings.get(k)) for k in keys] + cells)
        lines += layout(table)
    return "\n".join(lines) + "\n"


def compare_rows(matched):
    keys = sorted({k for pair in matched for p in pair for k in p.settings}, key=list(params.PARAMS).index)
    yield keys + ["build_a", "build_b", "runs_a", "runs_b", "success_percent_a", "success_percent_b",
                  "difference", "ci_low", "ci_high"]
    for a, b in matched:
        d = stats.newcombe_difference(a.figures.falls, a.figures.judgements, b.figures.falls, b.figures.judgements)
        yield setting_cells(a, keys) + [a.build, b.build, a.figures.runs, b.figures.runs,
                                        blank(a.figures.success_percent), blank(b.figures.success_percent)] + \
            (["", "", ""] if d is None else [v * 100 for v in d])


# ---- Markdown ---------------------------------------------------------------------
def markdown(points_, plots=()):
    """The summary: per campaign its settings, builds, the points' figures,
    the failed runs with their reasons, and the plots (file names)."""
    lines = []
    for name in dict.fromkeys(p.campaign for p in points_):
        mine = [p for p in points_ if p.campaign == name]
        keys, several = columns_of(mine)
        fixed = [k for k in params.PARAMS if k not in keys and k in mine[0].settings]
        lines += [f"# Campaign {name}", "", "Fixed settings: " + ", ".join(f"`{k} = {show(mine[0].settings[k])}`"
                                                                             for k in fixed), "",
                  "Swept: " + (", ".join(f"`{k}`" for k in keys) or "nothing"), "",
                  "Builds: " + builds_text(mine), ""]
        head = keys + (["build"] if several else [])
        header = head + ["runs", "failed", "Succesfull %", "95 % interval", "FP/run", "CF/run"]
        measured = any(p.figures.measured_runs for p in mine)
        if measured:
            header += [caption for _, caption, _, _ in MEASURED[:6]]
        lines += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        for p in mine:
            f = p.figures
            interval = "-" if f.interval is None else f"{f.interval[0] * 100:.2f} .. {f.interval[1] * 100:.2f}"
            cells = point_cells(p, keys, several) + [str(f.runs), str(f.failed), percent(f.success_percent), interval,
                                                     percent(f.per_run(f.fp)), percent(f.per_run(f.cf))]
            if measured:
                cells += [interval_text(f.measured[n]) for n in MEASURED_NAMES[:6]]
            lines.append("| " + " | ".join(cells) + " |")
        failures = [(p, r) for p in mine for r in p.rows if r["status"] == "failed"]
        lines += ["", f"Failed runs: {len(failures)}"]
        for p, r in failures:
            where = " ".join(f"{k}={show(p.settings.get(k))}" for k in keys) or "the point"
            lines.append(f"- {where}, seed {r['seed']}: {r['reason']}")
        lines.append("")
    for path in plots:
        lines += [f"![{path}]({path})", ""]
    return "\n".join(lines)
