"""Runs: locally and through a real Dask cluster the same rows; a campaign
killed mid-way resumes without duplicates or losses; a failed run is
recorded and the campaign goes on."""

import os
import signal
import sqlite3
import subprocess

import pytest

from conftest import SMALL, cli_args, rows, run_cli, wait_for_rows, write


def test_local_runs_fill_every_point_and_seed(small_local):
    _, _, db = small_local
    got = rows(db)
    assert len(got) == 12
    assert {r[2] for r in got} == {"done"}
    assert sorted({r[1] for r in got}) == [111, 112, 113]
    # Different seeds, different trajectories; every run judged bursts.
    assert len({r[3] for r in got}) == 12
    assert all(r[4] + r[5] > 0 for r in got)
    with sqlite3.connect(db) as connection:
        version, host, started, wall = connection.execute(
            "SELECT version, host, started, wall_seconds FROM runs LIMIT 1").fetchone()
    assert version.startswith("tolvane-batch ")
    assert host and started.endswith("Z") and wall > 0


def test_dask_gives_the_same_rows_as_local(small_local, dask_scheduler, programs, tmp_path):
    _, campaign, db = small_local
    done = run_cli(["run", campaign, "--db", str(tmp_path / "dask.sqlite"), "--scheduler", dask_scheduler],
                   programs, tmp_path)
    assert done.returncode == 0, done.stderr
    assert "2 workers" in done.stderr
    assert rows(tmp_path / "dask.sqlite") == rows(db)


def test_second_run_of_a_finished_campaign_runs_nothing(small_local, programs):
    folder, campaign, db = small_local
    before = rows(db, "id, fingerprint")
    again = run_cli(["run", campaign], programs, folder)
    assert again.returncode == 0, again.stderr
    assert "0 runs done" in again.stderr
    assert rows(db, "id, fingerprint") == before


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGKILL], ids=["ctrl-c", "kill"])
def test_killed_campaign_resumes_without_duplicates_or_losses(small_local, programs, tmp_path, signal_number):
    campaign = write(tmp_path, "small.toml", SMALL)
    db = tmp_path / "small.sqlite"
    process = subprocess.Popen(cli_args(["run", campaign, "--jobs", "1"], programs), cwd=tmp_path,
                               env=dict(os.environ, TMPDIR=str(tmp_path)), stderr=subprocess.PIPE, text=True)
    assert wait_for_rows(db, 3, process), "the campaign ended before it could be interrupted"
    process.send_signal(signal_number)
    _, err = process.communicate(timeout=60)
    if signal_number == signal.SIGINT:
        assert process.returncode == 130, err
        assert "interrupted" in err
        # The runs in progress were stopped and their folders removed.
        assert not [f for f in os.listdir(tmp_path) if f.startswith("tolvane-campaign-")]
    with sqlite3.connect(db) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    kept = rows(db)
    assert 3 <= len(kept) < 12
    resumed = run_cli(["run", campaign, "--jobs", "3"], programs, tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert f"{12 - len(kept)} runs done" in resumed.stderr
    assert rows(db) == rows(small_local[2])


def test_a_failed_run_is_recorded_and_redone_next_time(small_local, programs, tmp_path):
    # A tolvane-batch that fails for seed 112 while the file "broken" is
    # there (one build throughout: the runs pool).
    broken = write(tmp_path, "broken", "")
    flaky = write(tmp_path, "flaky-batch", f"""#!/bin/sh
case " $* " in
  *" --seed 112 "*) if [ -e "{broken}" ]; then echo "tolvane-batch: something broke" >&2; exit 3; fi ;;
esac
exec "{programs['batch']}" "$@"
""")
    os.chmod(flaky, 0o755)
    campaign = write(tmp_path, "small.toml", SMALL)
    command = cli_args(["run", campaign, "--jobs", "2"], dict(programs, batch=flaky))
    first = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert first.returncode == 1
    assert "8 runs done, 4 failed" in first.stderr
    assert "seed 112: tolvane-batch exit status 3: tolvane-batch: something broke" in first.stderr
    failed = rows(tmp_path / "small.sqlite", "seed, status, exit_status, reason, stderr_tail, fingerprint")
    failed = [r for r in failed if r[1] == "failed"]
    assert [r[0] for r in failed] == [112] * 4
    assert all(r[2] == 3 and "something broke" in r[3] and "something broke" in r[4] and r[5] is None
               for r in failed)
    os.unlink(broken)
    second = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert second.returncode == 0, second.stderr
    assert "4 runs done, 0 failed" in second.stderr
    assert rows(tmp_path / "small.sqlite") == rows(small_local[2])


def test_two_campaigns_share_one_database(small_local, programs, tmp_path):
    db = tmp_path / "shared.sqlite"
    one = write(tmp_path, "one.toml", SMALL)
    other = write(tmp_path, "other.toml", SMALL.replace('"small"', '"other"').replace("replicas = 3", "seeds = [5]"))
    for campaign in (one, other):
        done = run_cli(["run", campaign, "--db", str(db), "--jobs", "4"], programs, tmp_path)
        assert done.returncode == 0, done.stderr
    with sqlite3.connect(db) as connection:
        counts = connection.execute("SELECT campaign, count(*) FROM runs GROUP BY campaign ORDER BY 1").fetchall()
    assert counts == [("other", 4), ("small", 12)]
    report = run_cli(["report", str(db), "--campaign", "other"], programs, tmp_path)
    assert report.returncode == 0, report.stderr
    assert "campaign other: 4 points" in report.stdout and "small" not in report.stdout
