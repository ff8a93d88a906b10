"""The fault-space scan through tolvane-campaign: a small scan of a
four-node cluster gives the same rows on one core, on several and through
a real Dask scheduler with two workers; its experiments agree with plain
tolvane-batch runs of the same faults; the report and its pictures."""

import os
import sqlite3
import subprocess

import pytest

from conftest import SOURCE_ROOT, TOOL, build_program, run_cli

# 3 instants x (123 control + 32 CRC + 320 message bits), a horizon of 4 rounds.
SMALL_SCAN = ["--from", "5100", "--to", "5106", "--step", "2", "--areas", "control,message,crc", "--horizon", "4",
              "--chunk-size", "1", "--no-progress"]


@pytest.fixture(scope="module")
def scan_program():
    return build_program("TOLVANE_SCAN", "scan/tolvane-scan")


@pytest.fixture(scope="module")
def cluster(programs, tmp_path_factory):
    folder = tmp_path_factory.mktemp("scan-cluster")
    (folder / "tolvaneconf.txt").write_text("node_count 4\ndata_size 4\n")
    (folder / "clkdrift.txt").write_text("0\n0\n0\n0\n")
    subprocess.run([programs["medlforge"]], cwd=folder, check=True, capture_output=True)
    return folder


def results(db):
    with sqlite3.connect(db) as con:
        return con.execute("SELECT * FROM scan_results ORDER BY instant, site, how").fetchall()


def scan(scan_program, cluster, db, *extra):
    done = subprocess.run([scan_program, *SMALL_SCAN, "--db", str(db), *extra], cwd=cluster, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    return results(db)


@pytest.fixture(scope="module")
def one_core(scan_program, cluster, tmp_path_factory):
    db = tmp_path_factory.mktemp("scan-one") / "one.sqlite"
    return db, scan(scan_program, cluster, db, "--jobs", "1")


def test_all_cores_and_dask_give_the_rows_of_one_core(one_core, scan_program, cluster, dask_scheduler, programs,
                                                      tmp_path):
    db, rows = one_core
    assert rows and {r[2] for r in rows} >= {"masked", "latent"}
    assert scan(scan_program, cluster, tmp_path / "all.sqlite") == rows
    done = run_cli(["scan", "--cluster", str(cluster), "--db", str(tmp_path / "dask.sqlite"), "--scheduler",
                    dask_scheduler, "--scan", scan_program, "--", *SMALL_SCAN], programs, tmp_path)
    assert done.returncode == 0, done.stderr
    assert results(tmp_path / "dask.sqlite") == rows
    # Resumed: nothing left to run.
    again = run_cli(["scan", "--cluster", str(cluster), "--db", str(tmp_path / "dask.sqlite"), "--scheduler",
                     dask_scheduler, "--scan", scan_program, "--", *SMALL_SCAN], programs, tmp_path)
    assert again.returncode == 0 and "0 chunks stored" in again.stdout, again.stderr


def test_experiments_agree_with_plain_batch_runs(one_core, cluster, programs):
    from tolvane_campaign import scan_check
    db, rows = one_core
    agree, checked = scan_check.check(str(db), str(cluster), programs["batch"], 24, seed=5)
    assert len(checked) == 24
    assert agree == 24, [r for r in checked if r[3] != r[4]]
    # The independent classifier sees more than one class among them.
    assert len({r[4] for r in checked}) >= 2


def test_report_tables_and_pictures(one_core, programs, tmp_path):
    db, rows = one_core
    done = run_cli(["scan-report", str(db), "--out", str(tmp_path / "small"), "--csv", str(tmp_path / "f.csv")],
                   programs, tmp_path)
    assert done.returncode == 0, done.stderr
    experiments = sum(r[3] for r in rows if r[9] != "check")
    assert f"fault space {experiments} (475 bits x 3 instants)" in done.stdout
    assert "control/controller_on" in done.stdout and "crc/CH2.crc" in done.stdout
    for name in ("small-heatmap.png", "small-heatmap.svg", "small-time.png", "small-time.svg", "f.csv"):
        assert os.path.getsize(tmp_path / name) > 0
    missing = run_cli(["scan-report", str(tmp_path / "none.sqlite")], programs, tmp_path)
    assert missing.returncode == 2 and "no such file" in missing.stderr
