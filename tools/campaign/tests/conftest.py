"""Shared pieces of the campaign tests: the programs of this build, the
small campaign, the command line as a user runs it, a real Dask cluster."""

import contextlib
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(HERE), "tolvane-campaign")
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.dirname(HERE))

# 2 x 2 points x 3 seeds, 4 nodes, 2 simulated seconds.
SMALL = """\
name = "small"
replicas = 3

[fixed]
time = 2
n = 4

[sweep]
burst-size = [10, 100]
period = [2, 4]
"""


def build_program(variable, relative):
    path = os.environ.get(variable) or os.path.join(SOURCE_ROOT, "build", relative)
    if not os.access(path, os.X_OK):
        pytest.skip(f"{path} is not built (set {variable})")
    return path


@pytest.fixture(scope="session")
def programs():
    return {"batch": build_program("TOLVANE_BATCH", "batch/tolvane-batch"),
            "medlforge": build_program("TOLVANE_MEDLFORGE", "tools/medlforge/medlforge")}


def cli_args(args, programs):
    """The tool's command line; a run gets this build's programs."""
    command = ["/usr/bin/python3", TOOL] + list(args)
    if args and args[0] == "run":
        command += ["--batch", programs["batch"], "--medlforge", programs["medlforge"]]
    return command


def run_cli(args, programs, tmp, **kwargs):
    environment = dict(os.environ, TMPDIR=str(tmp))
    return subprocess.run(cli_args(args, programs), capture_output=True, text=True, cwd=tmp,
                          env=environment, timeout=300, **kwargs)


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def rows(db, columns="point, seed, status, fingerprint, fall_count, no_fall_count, reint_count"):
    with sqlite3.connect(db) as connection:
        return connection.execute(f"SELECT {columns} FROM runs WHERE status != 'claimed' "
                                  "ORDER BY point, seed").fetchall()


@pytest.fixture(scope="session")
def small_local(programs, tmp_path_factory):
    """The small campaign run locally: (folder, campaign file, database)."""
    folder = tmp_path_factory.mktemp("local")
    campaign = write(folder, "small.toml", SMALL)
    done = run_cli(["run", campaign, "--jobs", "4"], programs, folder)
    assert done.returncode == 0, done.stderr
    return folder, campaign, os.path.join(folder, "small.sqlite")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


@contextlib.contextmanager
def dask_cluster(log):
    """A Dask scheduler and two single-thread workers on localhost:
    (address, [scheduler process, workers process])."""
    address = f"tcp://127.0.0.1:{free_port()}"
    host, port = address[6:].split(":")
    started = []
    try:
        started.append(subprocess.Popen(
            ["/usr/bin/dask-scheduler", "--host", host, "--port", port, "--no-dashboard"],
            stdout=open(log / "scheduler.log", "w"), stderr=subprocess.STDOUT, start_new_session=True))
        started.append(subprocess.Popen(
            ["/usr/bin/dask-worker", address, "--nworkers", "2", "--nthreads", "1", "--no-dashboard",
             "--local-directory", str(log)],
            stdout=open(log / "workers.log", "w"), stderr=subprocess.STDOUT, start_new_session=True))
        from distributed import Client
        with Client(address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
        yield address, started
    finally:
        for process in reversed(started):
            stop(process)


@pytest.fixture(scope="session")
def dask_scheduler(tmp_path_factory):
    with dask_cluster(tmp_path_factory.mktemp("dask")) as (address, _):
        yield address


def wait_for_rows(db, count, process, timeout=60):
    """Waits until the database holds `count` rows (or the process ends)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5) as connection:
                if connection.execute("SELECT count(*) FROM runs WHERE status != 'claimed'").fetchone()[0] >= count:
                    return True
        except sqlite3.OperationalError:
            pass  # not made yet
        time.sleep(0.01)
    return False
