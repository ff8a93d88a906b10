"""Campaigns over the measurements, and what a run's identity and outputs
promise: measured figures and their intervals against an independent
recomputation from tolvane-batch's own JSON (locally and through Dask the
same), waveforms beside the database, builds that never pool, two drivers
sharing one database, report outputs through links, into devices and
FIFOs, never onto an input; children that die with their driver."""

import csv
import io
import json
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

import pytest

from conftest import SMALL, cli_args, dask_cluster, rows, run_cli, stop, wait_for_rows, write
from tolvane_campaign import execute, stats

MEASURED = SMALL.replace('name = "small"', 'name = "measured"\nmeasurements = true\n'
                         'vcd = { seeds = [112], period = 2 }')

# Student's t 97.5 % quantiles from the published tables.
T_TABLE = [(1, 12.706), (2, 4.303), (5, 2.571), (30, 2.042)]


@pytest.mark.parametrize("df, t", T_TABLE)
def test_t_quantile_matches_the_tables(df, t):
    assert round(stats.t_quantile(0.975, df), 3) == t


def test_difference_interval_matches_newcombe():
    # Newcombe (1998), "Interval estimation for the difference between
    # independent proportions", Table II, method 10: 56/70 - 48/80, 9/10 - 3/10.
    for (s1, n1, s2, n2), (low, high) in (((56, 70, 48, 80), (0.0524, 0.3339)), ((9, 10, 3, 10), (0.1705, 0.8090))):
        d = stats.newcombe_difference(s1, n1, s2, n2)
        assert (round(d[1], 4), round(d[2], 4)) == (low, high)


@pytest.fixture(scope="module")
def measured_local(programs, tmp_path_factory):
    folder = tmp_path_factory.mktemp("measured")
    campaign = write(folder, "measured.toml", MEASURED)
    done = run_cli(["run", campaign, "--jobs", "4"], programs, folder)
    assert done.returncode == 0, done.stderr
    return folder, campaign, folder / "measured.sqlite"


def by_point(db):
    with sqlite3.connect(db) as connection:
        got = connection.execute("SELECT point, seed, result_json FROM runs WHERE status = 'done'").fetchall()
    points = {}
    for point, seed, result in got:
        points.setdefault(point, {})[seed] = json.loads(result)
    return points


def test_measured_figures_match_a_recomputation(measured_local, programs):
    folder, _, db = measured_local
    done = run_cli(["report", str(db), "--csv", "-"], programs, folder)
    assert done.returncode == 0, done.stderr
    table = list(csv.DictReader(io.StringIO(done.stdout)))
    assert len(table) == 4
    for point, runs in by_point(db).items():
        settings = json.loads(point)
        row = next(r for r in table if int(r["burst-size"]) == settings["burst-size"]
                   and float(r["period"]) == settings["period"])
        m = [r["measurements"] for r in runs.values()]
        figures = {"startup-time": [x["startup_time_us"] for x in m],
                   "precision": [x["clock_precision"]["precision_us"] for x in m],
                   "reint-p95": [x["reintegration"]["p95_slots"] for x in m],
                   "reint-mean": [sum(int(k) * v for k, v in x["reintegration"]["histogram"].items()) /
                                  x["reintegration"]["count"] for x in m],
                   "restarts": [sum(n["host_restarts"] for n in x["nodes"]) for x in m]}
        for name, values in figures.items():
            mean = statistics.fmean(values)
            half = 4.302652729749 * statistics.stdev(values) / 3 ** 0.5  # t(0.975, 2), three seeds
            assert float(row[f"{name}_mean"]) == pytest.approx(mean, rel=1e-12), name
            assert float(row[f"{name}_ci_low"]) == pytest.approx(mean - half, rel=1e-9, abs=1e-9), name
            assert float(row[f"{name}_ci_high"]) == pytest.approx(mean + half, rel=1e-9, abs=1e-9), name
    text = run_cli(["report", str(db)], programs, folder).stdout
    assert "measured, mean (95 % interval)" in text and "builds: " in text


def test_waveforms_are_kept_for_the_chosen_runs(measured_local):
    folder, _, _ = measured_local
    kept = sorted(os.listdir(folder / "measured-vcd" / "measured"))
    assert kept == ["burst-size=100_period=2.0-seed112.vcd", "burst-size=10_period=2.0-seed112.vcd"]
    with open(folder / "measured-vcd" / "measured" / kept[0], encoding="utf-8") as f:
        assert "$enddefinitions" in f.read()


def test_waveform_names_stay_in_their_folder():
    assert execute.safe_name("../../etc") == "-.-..-etc" and execute.safe_name("..") == "-."
    assert execute.safe_name('scenario="plans/a.txt"') == "scenario=-plans-a.txt-"


def test_runs_csv_has_one_row_per_run(measured_local, programs):
    folder, _, db = measured_local
    done = run_cli(["report", str(db), "--runs", "-"], programs, folder)
    assert done.returncode == 0, done.stderr
    table = list(csv.DictReader(io.StringIO(done.stdout)))
    assert len(table) == 12
    results = by_point(db)
    for row in table:
        point = next(p for p in results if json.loads(p)["burst-size"] == int(row["burst-size"])
                     and json.loads(p)["period"] == float(row["period"]))
        result = results[point][int(row["seed"])]
        assert row["fingerprint"] == result["fingerprint"]
        assert int(row["fall_count"]) == result["results"]["fall_count"]
        assert float(row["precision"]) == result["measurements"]["clock_precision"]["precision_us"]


def test_dask_measures_the_same(measured_local, dask_scheduler, programs, tmp_path):
    _, campaign, db = measured_local
    other = tmp_path / "dask.sqlite"
    done = run_cli(["run", campaign, "--db", str(other), "--scheduler", dask_scheduler], programs, tmp_path)
    assert done.returncode == 0, done.stderr
    # The same documents but for the wall time and the path of the JSON file given.
    strip = lambda points: {p: {s: dict(r, wall_seconds=0, settings=dict(r["settings"], json=None, vcd=None))  # noqa
                                for s, r in runs.items()} for p, runs in points.items()}
    assert strip(by_point(other)) == strip(by_point(db))
    assert sorted(os.listdir(tmp_path / "dask-vcd" / "measured")) == \
        sorted(os.listdir(measured_local[0] / "measured-vcd" / "measured"))


def test_compare_two_databases_and_two_where_sets(measured_local, small_local, programs, tmp_path):
    folder, _, db = measured_local
    done = run_cli(["report", "--compare", str(db), str(small_local[2])], programs, tmp_path)
    assert done.returncode == 0, done.stderr
    # The same seeds, the same runs: every difference 0, its interval about it.
    assert done.stdout.count("+0.00  -") == 4
    against = run_cli(["report", str(db), "--where", "period=2", "--against", "period=4", "--csv", "-"],
                      programs, tmp_path)
    assert against.returncode == 0, against.stderr
    table = list(csv.DictReader(io.StringIO(against.stdout)))
    figures = {(int(r["burst-size"]), float(r["period"])): r for r in
               csv.DictReader(io.StringIO(run_cli(["report", str(db), "--csv", "-"], programs, tmp_path).stdout))}
    for row in table:
        a, b = figures[(int(row["burst-size"]), 2.0)], figures[(int(row["burst-size"]), 4.0)]
        expected = stats.newcombe_difference(int(a["falls"]), int(a["judgements"]), int(b["falls"]),
                                             int(b["judgements"]))
        assert float(row["difference"]) == pytest.approx(float(a["success_percent"]) - float(b["success_percent"]))
        assert (float(row["ci_low"]), float(row["ci_high"])) == pytest.approx((expected[1] * 100, expected[2] * 100))


def test_markdown_names_settings_builds_failures_and_plots(measured_local, programs, tmp_path):
    _, _, db = measured_local
    done = run_cli(["report", str(db), "--markdown", str(tmp_path / "summary.md")], programs, tmp_path)
    assert done.returncode == 0, done.stderr
    text = (tmp_path / "summary.md").read_text()
    assert "# Campaign measured" in text and "Builds: " in text and "Failed runs: 0" in text
    for plot in ("summary-success.png", "summary-reint-mean.png", "summary-precision.png"):
        assert f"]({plot})" in text and (tmp_path / plot).stat().st_size > 0


def test_a_new_build_never_pools_with_the_old(small_local, programs, tmp_path):
    folder, campaign, db = small_local
    copy = tmp_path / "tolvane-batch"
    copy.write_bytes(open(programs["batch"], "rb").read())
    copy.chmod(0o755)
    same = subprocess.run(cli_args(["run", campaign, "--db", str(tmp_path / "b.sqlite")], programs)[:-4] +
                          ["--batch", str(copy), "--medlforge", programs["medlforge"]],
                          capture_output=True, text=True, cwd=tmp_path)
    assert same.returncode == 0 and "12 runs done" in same.stderr
    os.replace(tmp_path / "b.sqlite", tmp_path / "c.sqlite")
    # The same bytes elsewhere: the same build, nothing to run again.
    again = subprocess.run(cli_args(["run", campaign, "--db", str(tmp_path / "c.sqlite")], programs),
                           capture_output=True, text=True, cwd=tmp_path)
    assert again.returncode == 0 and "0 runs done" in again.stderr
    wrapper = write(tmp_path, "wrapped-batch", f'#!/bin/sh\nexec "{programs["batch"]}" "$@"\n')
    os.chmod(wrapper, 0o755)
    rebuilt = subprocess.run(cli_args(["run", campaign, "--db", str(tmp_path / "c.sqlite")], dict(programs, batch=wrapper)),
                             capture_output=True, text=True, cwd=tmp_path)
    assert rebuilt.returncode == 0 and "12 runs done" in rebuilt.stderr
    report = run_cli(["report", str(tmp_path / "c.sqlite")], programs, tmp_path)
    assert report.stdout.count(" runs)") == 2 and "build" in report.stdout
    assert run_cli(["plot", str(tmp_path / "c.sqlite"), "--x", "burst-size", "--by", "period"], programs,
                   tmp_path).stderr.endswith("choose one with --build\n")


def test_two_drivers_share_one_database(small_local, programs, tmp_path):
    campaign = write(tmp_path, "small.toml", SMALL)
    drivers = [subprocess.Popen(cli_args(["run", campaign, "--jobs", "1"], programs), cwd=tmp_path,
                                stderr=subprocess.PIPE, text=True) for _ in range(2)]
    errs = [d.communicate(timeout=300)[1] for d in drivers]
    assert [d.returncode for d in drivers] == [0, 0], errs
    counts = [int(e.rsplit(": ", 1)[1].split(" runs done")[0]) for e in errs]
    assert sum(counts) == 12, errs
    assert rows(tmp_path / "small.sqlite") == rows(small_local[2])


def output_cases(folder):
    """(name, path) of each kind of output, made in `folder`."""
    target = write(folder, "target.csv", "old\n")
    os.symlink(target, folder / "link.csv")
    os.mknod(folder / "null", 0o666 | 0o020000, os.makedev(1, 3))
    os.mknod(folder / "full", 0o666 | 0o020000, os.makedev(1, 7))
    os.mkfifo(folder / "fifo")
    return target


def test_report_outputs_follow_links_and_write_into_devices(small_local, programs, tmp_path):
    folder, campaign, db = small_local
    target = output_cases(tmp_path)
    expected = run_cli(["report", str(db), "--csv", "-"], programs, tmp_path).stdout
    link = run_cli(["report", str(db), "--csv", str(tmp_path / "link.csv")], programs, tmp_path)
    assert link.returncode == 0 and os.path.islink(tmp_path / "link.csv")
    assert open(target).read() == expected
    null = run_cli(["report", str(db), "--csv", str(tmp_path / "null")], programs, tmp_path)
    assert null.returncode == 0 and os.stat(tmp_path / "null").st_rdev == os.makedev(1, 3)
    full = run_cli(["report", str(db), "--csv", str(tmp_path / "full")], programs, tmp_path)
    assert full.returncode == 2 and "No space left on device" in full.stderr
    got = []
    reader = threading.Thread(target=lambda: got.append(open(tmp_path / "fifo").read()))
    reader.start()
    fifo = run_cli(["report", str(db), "--csv", str(tmp_path / "fifo")], programs, tmp_path)
    reader.join(60)
    assert fifo.returncode == 0 and got == [expected]
    for victim in (db, campaign):
        before = open(victim, "rb").read()
        refused = run_cli(["report", str(db), "--csv", str(victim)], programs, tmp_path)
        assert refused.returncode == 2 and "an input of this report" in refused.stderr
        assert open(victim, "rb").read() == before
    assert not os.path.exists(tmp_path / "-")


def slow_batch(tmp_path, programs):
    """A tolvane-batch whose runs (not the checks, --time 0, nor --version)
    sleep, noting their process ids."""
    return write(tmp_path, "slow-batch", f"""#!/bin/sh
case " $* " in
  *" --time 0 "*|" --version ") exec "{programs['batch']}" "$@" ;;
esac
echo $$ >> "{tmp_path}/pids"
exec sleep 60
""")


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] == "Z"
    except FileNotFoundError:
        return True


def wait_until(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_killed_driver_takes_its_children_and_folders(programs, tmp_path):
    os.chmod(slow_batch(tmp_path, programs), 0o755)
    campaign = write(tmp_path, "small.toml", SMALL)
    env = dict(os.environ, TMPDIR=str(tmp_path))
    driver = subprocess.Popen(cli_args(["run", campaign, "--jobs", "3"], dict(programs, batch=str(tmp_path / "slow-batch"))),
                              cwd=tmp_path, env=env, stderr=subprocess.DEVNULL)
    assert wait_until(lambda: os.path.exists(tmp_path / "pids") and len(open(tmp_path / "pids").read().split()) == 3)
    pids = [int(p) for p in open(tmp_path / "pids").read().split()]
    driver.kill()
    driver.wait()
    assert wait_until(lambda: all(gone(p) for p in pids)), "a run outlived its driver"
    assert [f for f in os.listdir(tmp_path) if f.startswith("tolvane-campaign-")]
    # The next driver on this host sweeps the dead one's folder and takes its claims over.
    resumed = run_cli(["run", campaign, "--jobs", "3"], programs, tmp_path)
    assert resumed.returncode == 0 and "12 runs done" in resumed.stderr, resumed.stderr
    assert not [f for f in os.listdir(tmp_path) if f.startswith("tolvane-campaign-")]


def test_a_killed_workers_child_ends_too(tmp_path):
    # What a Dask worker does with a run: runner.run_child from a thread.
    worker = subprocess.Popen([sys.executable, "-c", f"""
import sys, threading
sys.path.insert(0, {os.path.dirname(os.path.dirname(os.path.abspath(__file__)))!r})
from tolvane_campaign import runner
threading.Thread(target=runner.run_child, args=(["sh", "-c", "echo $$ > pid; exec sleep 60"], {str(tmp_path)!r}, None)).start()
threading.Event().wait()
"""])
    assert wait_until(lambda: os.path.exists(tmp_path / "pid") and open(tmp_path / "pid").read().strip())
    child = int(open(tmp_path / "pid").read())
    worker.send_signal(signal.SIGKILL)
    worker.wait()
    assert wait_until(lambda: gone(child)), "the run outlived its worker"


class LosingExecutor:
    """Checks the points, then loses every run (as Dask does when the
    scheduler dies: the outcomes come back cancelled)."""
    parallelism = 2

    def __init__(self):
        self.outcomes = []

    def submit(self, task):
        identity = {"campaign": task["campaign"], "point": task["point"], "seed": task["seed"]}
        if task["kind"] == "prepare":
            self.outcomes.append(dict(identity, status="ready", medl={}, notes=[], build="b", host="h"))
        else:
            self.outcomes.append(dict(identity, status="cancelled"))

    def next_outcome(self, timeout):
        return self.outcomes.pop(0) if self.outcomes else None

    def cancel(self):
        pass

    close = cancel


def test_lost_runs_are_never_counted_as_done(tmp_path):
    from tolvane_campaign import campaign as campaign_file
    from tolvane_campaign.store import Store
    c = campaign_file.parse(str(tmp_path / "c.toml"), {"replicas": 3, "sweep": {"period": [2, 4]}})
    store = Store(str(tmp_path / "c.sqlite"))
    summary = execute.run(c, lambda: store, LosingExecutor(), execute.Progress(False))
    assert not summary.complete and summary.done == 0 and summary.lost + summary.left == 6
    assert store.runs_of("c", "b") == {}  # no claim left behind


def test_a_lost_scheduler_is_no_success(programs, tmp_path):
    campaign = write(tmp_path, "long.toml", SMALL.replace("replicas = 3", "replicas = 10"))
    with dask_cluster(tmp_path) as (address, (scheduler, _)):
        driver = subprocess.Popen(cli_args(["run", campaign, "--scheduler", address], programs), cwd=tmp_path,
                                  stderr=subprocess.PIPE, text=True)
        assert wait_for_rows(tmp_path / "long.sqlite", 2, driver)
        stop(scheduler)
        _, err = driver.communicate(timeout=120)
    assert driver.returncode == 1, err
    kept = rows(tmp_path / "long.sqlite")
    assert f"{len(kept)} runs done, 0 failed; {40 - len(kept)} runs not done" in err
    with sqlite3.connect(tmp_path / "long.sqlite") as connection:
        assert connection.execute("SELECT count(*) FROM runs WHERE status = 'claimed'").fetchone()[0] == 0


def test_progress_without_a_terminal_has_no_escapes():
    stream = io.StringIO()
    progress = execute.Progress(True, stream)
    progress.total = 2
    progress.draw(force=True)
    progress.message("run failed: x")
    progress.done = 2
    progress.end()
    assert "\x1b" not in stream.getvalue() and "\r" not in stream.getvalue()
    assert stream.getvalue().splitlines()[-1].startswith("[" + "#" * 30 + "] 2/2 runs")


def test_the_runners_caches_outlive_a_task_that_travelled_by_value(programs):
    # Dask workers get the run code by value, with new module globals in
    # every task: what a worker keeps from run to run must live elsewhere.
    import cloudpickle
    from tolvane_campaign import runner
    runner._state().versions.clear()
    cloudpickle.register_pickle_by_value(runner)
    try:
        travelled = cloudpickle.loads(cloudpickle.dumps(runner.build_of))
        build = travelled(programs["batch"], programs["medlforge"])
    finally:
        cloudpickle.unregister_pickle_by_value(runner)
    assert list(runner._state().versions.values()) == [build]


def test_drivers_that_make_the_database_at_once_all_open_it(tmp_path):
    from tolvane_campaign.store import Store
    for round_ in range(10):
        path = str(tmp_path / f"new-{round_}.sqlite")
        start, errors = threading.Barrier(8), []

        def open_it():
            start.wait()
            try:
                Store(path).close()
            except Exception as error:  # noqa: BLE001 -- any is a failure here
                errors.append(error)
        threads = [threading.Thread(target=open_it) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
