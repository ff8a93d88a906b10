"""The report: per point its run count, the success share ("Succesfull %",
the falls over all judged bursts of its runs) with its 95 % Wilson
interval, the reintegration class shares, FP and CF; as a table and as CSV."""

import csv
import json
import os

from . import params
from .files import write_replacing
from .params import show
from .stats import PointFigures

CLASSES = (("reint_half", "(0 .. n/2>"), ("reint_round", "(n/2 + 1 .. n>"), ("reint_late", "more than n"))

CSV_FIGURES = ("runs", "failed", "judgements", "falls", "success_percent", "ci_low", "ci_high", "half_width",
               "reint_half_percent", "reint_round_percent", "reint_late_percent", "reint_count",
               "fp_count", "cf_count", "fp_per_run", "cf_per_run")


class ReportError(Exception):
    pass


class Point:
    def __init__(self, campaign, settings, rows):
        self.campaign, self.settings = campaign, settings
        self.figures = PointFigures(rows)


def parse_where(texts):
    """["n=4", "effect=flip"] -> {"n": 4, "effect": "flip"}, values in the
    settings' canonical form."""
    where = {}
    for text in texts:
        key, equals, value = text.partition("=")
        if not equals:
            raise ReportError(f"--where {text}: expected KEY=VALUE")
        if key not in params.PARAMS:
            raise ReportError(f"--where {text}: unknown setting {key}; known: {', '.join(params.PARAMS)}")
        try:
            raw = json.loads(value)
        except ValueError:
            raw = value
        try:
            where[key] = params.check_value(key, raw, "--where ")
        except params.SettingError as error:
            raise ReportError(str(error)) from None
    return where


def points(store, campaign=None, where=None):
    """The points in the database, campaign by campaign, in the order of
    the settings that vary."""
    if campaign is not None and campaign not in store.campaign_names():
        known = ", ".join(store.campaign_names()) or "none"
        raise ReportError(f"no campaign {campaign} in the database (campaigns: {known})")
    groups = {}
    for row in store.rows(campaign):
        groups.setdefault((row["campaign"], row["point"]), []).append(row)
    out = []
    for (name, key), rows in groups.items():
        settings = json.loads(key)
        if where and any(settings.get(k) != v for k, v in where.items()):
            continue
        out.append(Point(name, settings, rows))
    keys = varying(out)
    out.sort(key=lambda p: (p.campaign, [sort_key(p.settings.get(k)) for k in keys]))
    return out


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


def text_report(points_):
    """The table, campaign by campaign: the fixed settings above, one line
    per point below."""
    lines = []
    for name in dict.fromkeys(p.campaign for p in points_):
        mine = [p for p in points_ if p.campaign == name]
        keys = varying(mine)
        fixed = [k for k in params.PARAMS if k not in keys and k in mine[0].settings]
        lines.append(f"campaign {name}: {len(mine)} point{'s' if len(mine) != 1 else ''}")
        lines.append("  fixed: " + " ".join(f"{k}={show(mine[0].settings[k])}" for k in fixed))
        header = keys + ["runs", "failed", "judged", "Succesfull %", "95 % interval"] + \
            [caption for _, caption in CLASSES] + ["count", "FP/run", "CF/run"]
        table = [header]
        for p in mine:
            f = p.figures
            interval = "-" if f.interval is None else \
                f"{f.interval[0] * 100:.2f} .. {f.interval[1] * 100:.2f}"
            table.append([show(p.settings.get(k)) for k in keys] +
                         [str(f.runs), str(f.failed), str(f.judgements), percent(f.success_percent), interval] +
                         [percent(f.reint_share(c)) for c, _ in CLASSES] +
                         [str(f.reint_count), percent(f.per_run(f.fp)), percent(f.per_run(f.cf))])
        widths = [max(len(row[i]) for row in table) for i in range(len(header))]
        for row in table:
            lines.append("  " + "  ".join(cell.rjust(w) for cell, w in zip(row, widths)).rstrip())
        lines.append("")
    return "\n".join(lines)


def csv_rows(points_):
    """Header and rows: campaign, every setting, then CSV_FIGURES."""
    keys = [k for k in params.PARAMS if any(k in p.settings for p in points_)]
    yield ["campaign"] + keys + list(CSV_FIGURES)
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
        settings = [json.dumps(v) if isinstance(v := p.settings.get(k), list) else v for k in keys]
        yield [p.campaign] + settings + ["" if values[c] is None else values[c] for c in CSV_FIGURES]


def write_csv(points_, path):
    def write(temporary):
        with open(temporary, "w", newline="", encoding="utf-8") as f:
            csv.writer(f).writerows(csv_rows(points_))
            f.flush()
            os.fsync(f.fileno())
    write_replacing(path, write)
