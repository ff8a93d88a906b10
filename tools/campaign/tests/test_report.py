"""Reports and plots: the intervals against an independent computation,
the CSV, valid PNG and SVG files, and --until-ci."""

import csv
import json
import math
import os
import sqlite3
import struct
import subprocess
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import SMALL, cli_args, run_cli, write
from tolvane_campaign.stats import wilson

Z = 1.959963984540054  # the standard normal 97.5 % quantile


def score_interval(successes, trials):
    """The Wilson interval by its definition, every p whose score test
    |p_hat - p| <= z sqrt(p (1 - p) / n) passes, found by bisection."""
    p_hat = successes / trials

    def passes(p):
        return abs(p_hat - p) <= Z * math.sqrt(p * (1 - p) / trials)

    def edge(inside, outside):
        for _ in range(200):
            middle = (inside + outside) / 2
            inside, outside = (middle, outside) if passes(middle) else (inside, middle)
        return inside

    return edge(p_hat, 0.0), edge(p_hat, 1.0)


# Newcombe (1998), "Two-sided confidence intervals for the single
# proportion", Table I, the score method.
PUBLISHED = [(81, 263, 0.2553, 0.3662), (15, 148, 0.0624, 0.1605), (0, 20, 0.0, 0.1611), (1, 29, 0.0061, 0.1718)]


@pytest.mark.parametrize("successes, trials, low, high", PUBLISHED)
def test_wilson_matches_published_intervals(successes, trials, low, high):
    got = wilson(successes, trials)
    assert (round(got[0], 4), round(got[1], 4)) == (low, high)
    assert got == pytest.approx(score_interval(successes, trials), abs=1e-9)


def test_report_intervals_match_an_independent_computation(small_local, programs):
    folder, _, db = small_local
    done = run_cli(["report", db, "--csv", str(folder / "report.csv")], programs, folder)
    assert done.returncode == 0, done.stderr
    with open(folder / "report.csv", newline="") as f:
        table = list(csv.DictReader(f))
    assert len(table) == 4
    with sqlite3.connect(db) as connection:
        raw = connection.execute("SELECT point, sum(fall_count), sum(fall_count + no_fall_count), "
                                 "sum(reint_half), sum(reint_count), count(*) FROM runs GROUP BY point").fetchall()
    for point, falls, judged, half, count, runs in raw:
        settings = json.loads(point)
        row = next(r for r in table if int(r["burst-size"]) == settings["burst-size"]
                   and float(r["period"]) == settings["period"])
        low, high = score_interval(falls, judged)
        assert int(row["runs"]) == runs == 3 and int(row["judgements"]) == judged
        assert float(row["success_percent"]) == pytest.approx(falls / judged * 100, rel=1e-12)
        assert float(row["ci_low"]) == pytest.approx(low * 100, abs=1e-7)
        assert float(row["ci_high"]) == pytest.approx(high * 100, abs=1e-7)
        assert float(row["reint_half_percent"]) == pytest.approx(half / count * 100, rel=1e-12)
        # The table shows the same interval with two decimals.
        assert f"{low * 100:.2f} .. {high * 100:.2f}" in done.stdout


def test_plot_writes_valid_png_and_svg(small_local, programs):
    folder, _, db = small_local
    done = run_cli(["plot", db, "--x", "burst-size", "--by", "period", "--out", str(folder / "plot")],
                   programs, folder)
    assert done.returncode == 0, done.stderr
    with open(folder / "plot.png", "rb") as f:
        png = f.read()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR"
    width, height = struct.unpack(">II", png[16:24])
    assert width > 100 and height > 100 and png.endswith(b"IEND\xaeB`\x82")
    import matplotlib.image
    assert matplotlib.image.imread(str(folder / "plot.png")).shape[:2] == (height, width)
    root = ElementTree.parse(folder / "plot.svg").getroot()
    assert root.tag == "{http://www.w3.org/2000/svg}svg"


@pytest.mark.parametrize("args, message", [
    (["--x", "burst-size"], "period varies as well (2.0, 4.0)"),
    (["--x", "speed"], "--x speed: unknown setting"),
    (["--x", "period", "--by", "period"], "--by period: the same setting as --x"),
    (["--x", "period", "--where", "period=9"], "no runs with those settings"),
])
def test_plot_refuses_what_it_cannot_draw(small_local, programs, args, message):
    folder, _, db = small_local
    refused = run_cli(["plot", db] + args, programs, folder)
    assert refused.returncode == 2 and message in refused.stderr
    narrowed = run_cli(["plot", db, "--x", "burst-size", "--where", "period=4", "--out", str(folder / "p4")],
                       programs, folder)
    assert narrowed.returncode == 0, narrowed.stderr


def test_plot_without_matplotlib_names_the_package(small_local, programs, tmp_path):
    folder, _, db = small_local
    stub = tmp_path / "stub" / "matplotlib"
    stub.mkdir(parents=True)
    (stub / "__init__.py").write_text("raise ImportError('not installed')\n")
    environment = dict(os.environ, PYTHONPATH=str(stub.parent))
    refused = subprocess.run(cli_args(["plot", db, "--x", "burst-size", "--where", "period=4"], programs),
                             capture_output=True, text=True, cwd=folder, env=environment, timeout=300)
    assert refused.returncode == 2 and "python3-matplotlib" in refused.stderr, refused.stderr


def half_widths(db):
    with sqlite3.connect(db) as connection:
        raw = connection.execute("SELECT point, sum(fall_count), sum(fall_count + no_fall_count), count(*), "
                                 "group_concat(seed) FROM runs GROUP BY point").fetchall()
    out = {}
    for point, falls, judged, runs, seeds in raw:
        low, high = score_interval(falls, judged)
        out[json.loads(point)["burst-size"]] = ((high - low) / 2 * 100, runs, sorted(map(int, seeds.split(","))))
    return out


def test_until_ci_adds_seeds_where_the_interval_is_wide(programs, tmp_path):
    text = SMALL.replace("replicas = 3", "seeds = [111]").replace("period = [2, 4]", "").replace(
        "n = 4", "n = 4\nperiod = 4")
    campaign = write(tmp_path, "ci.toml", text)
    done = run_cli(["run", campaign, "--jobs", "4", "--until-ci", "1.5"], programs, tmp_path)
    assert done.returncode == 0, done.stderr
    assert "2 points narrow enough" in done.stderr
    widths = half_widths(tmp_path / "ci.sqlite")
    # Burst size 10 gives a share near 27 %, 100 one near 95 %: the first
    # needs more runs for the same width.
    assert all(width <= 1.5 for width, _, _ in widths.values())
    assert widths[10][1] > widths[100][1] >= 1
    assert widths[10][2] == list(range(111, 111 + widths[10][1]))
    # A cap stops a point that cannot get narrow enough.
    cap = widths[10][1] + 1
    capped = run_cli(["run", campaign, "--jobs", "4", "--until-ci", "0.01", "--max-seeds", str(cap)],
                     programs, tmp_path)
    assert capped.returncode == 0, capped.stderr
    assert f"{2 * cap - widths[10][1] - widths[100][1]} runs done" in capped.stderr
    assert f"2 at {cap} seeds" in capped.stderr
    assert [runs for _, runs, _ in half_widths(tmp_path / "ci.sqlite").values()] == [cap, cap]


@pytest.mark.parametrize("content, commands, message", [
    (b"just text\n", ("report", "run"), "file is not a database"),
    (None, ("report", "run"), "not a tolvane-campaign database"),
    (b"", ("report",), "not a tolvane-campaign database"),  # run makes an empty file a new database
], ids=["text", "other-sqlite", "empty"])
def test_a_database_of_something_else_is_refused(programs, tmp_path, content, commands, message):
    db = tmp_path / "other.sqlite"
    if content is None:
        with sqlite3.connect(db) as connection:
            connection.execute("CREATE TABLE notes (text TEXT)")
    else:
        db.write_bytes(content)
    before = db.read_bytes()
    campaign = write(tmp_path, "c.toml", SMALL)
    for command in commands:
        args = ["report", str(db)] if command == "report" else ["run", campaign, "--db", str(db)]
        refused = run_cli(args, programs, tmp_path)
        assert refused.returncode == 2 and f"{db}: {message}" in refused.stderr, refused.stderr
    assert db.read_bytes() == before
