"""One run: a fresh temporary folder, medlforge, tolvane-batch --json.

Standard library only, and nothing from the rest of the package: this
module is shipped by value to Dask workers, which need only the two
executables.
"""

import datetime
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

STDERR_TAIL_LINES = 20
STDERR_TAIL_BYTES = 4000
RESULT_FILE = "result.json"

# Per process; a lost race only computes a version twice. (No lock: the
# module's globals travel to Dask workers with its functions.)
_versions = {}


class Cancel:
    """Lets the local executor stop the runs in progress: every child is
    registered while it runs and killed with its process group."""

    def __init__(self):
        self.event = threading.Event()
        self._children = set()
        self._lock = threading.Lock()

    def add(self, child):
        with self._lock:
            self._children.add(child)
            if self.event.is_set():
                kill(child)

    def remove(self, child):
        with self._lock:
            self._children.discard(child)

    def cancel(self):
        with self._lock:
            self.event.set()
            for child in self._children:
                kill(child)


def kill(child):
    try:
        os.killpg(child.pid, 9)
    except (ProcessLookupError, PermissionError):
        pass


def find_program(candidates):
    """The first candidate that is an executable file; a bare name is
    looked up on PATH. None when there is none."""
    for candidate in candidates:
        if os.sep in candidate:
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return os.path.abspath(candidate)
        else:
            found = shutil.which(candidate)
            if found:
                return found
    return None


def program_version(path):
    """The first line of `PATH --version` if the program answers it, else
    the start of the executable's SHA-256 (which names the build exactly)."""
    stat = os.stat(path)
    key = (path, stat.st_mtime_ns, stat.st_size)
    if key in _versions:
        return _versions[key]
    version = None
    try:
        answer = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=30,
                                stdin=subprocess.DEVNULL)
        if answer.returncode == 0 and answer.stdout.strip():
            version = answer.stdout.strip().splitlines()[0]
    except (OSError, subprocess.SubprocessError):
        pass
    if version is None:
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        version = "sha256:" + digest.hexdigest()[:16]
    _versions[key] = version
    return version


def check_programs(batch_candidates, medlforge_candidates):
    """Where this host finds the two programs: {"batch": path or None, ...}."""
    return {"host": socket.gethostname(), "batch": find_program(batch_candidates),
            "medlforge": find_program(medlforge_candidates)}


def tail(text):
    lines = text.splitlines()[-STDERR_TAIL_LINES:]
    return "\n".join(lines)[-STDERR_TAIL_BYTES:]


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1].strip() if lines else ""


def run_child(args, folder, cancel):
    """Runs one program in `folder`; (exit status, stderr text). The child
    gets its own session, so a Ctrl-C at the terminal reaches only the
    campaign, which then stops its children itself."""
    child = subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, start_new_session=True)
    if cancel is not None:
        cancel.add(child)
    try:
        _, err = child.communicate()
    finally:
        if cancel is not None:
            cancel.remove(child)
    return child.returncode, err.decode("utf-8", "replace")


def run_one(task, batch_candidates, medlforge_candidates, cancel=None):
    """Runs `task` (campaign.run_task) and returns its outcome: the task's
    identity, "status" done / failed / cancelled, and what the database
    keeps (campaign.store)."""
    started = time.time()
    outcome = {"campaign": task["campaign"], "point": task["point"], "seed": task["seed"],
               "host": socket.gethostname(),
               "started": datetime.datetime.fromtimestamp(started, datetime.timezone.utc)
               .strftime("%Y-%m-%dT%H:%M:%SZ"),
               "status": "failed", "exit_status": None, "reason": None, "stderr_tail": None,
               "version": None, "result": None}

    def finish(status, reason=None, exit_status=None, err=None):
        if cancel is not None and cancel.event.is_set() and status != "done":
            status = "cancelled"
        outcome.update(status=status, reason=reason, exit_status=exit_status,
                       stderr_tail=tail(err) if err else None, wall_seconds=time.time() - started)
        return outcome

    batch = find_program(batch_candidates)
    medlforge = find_program(medlforge_candidates)
    if batch is None or medlforge is None:
        missing = "tolvane-batch" if batch is None else "medlforge"
        tried = batch_candidates if batch is None else medlforge_candidates
        return finish("failed", f"{missing} not found on {outcome['host']} (tried {', '.join(tried)})")
    outcome["version"] = program_version(batch)

    folder = tempfile.mkdtemp(prefix="tolvane-run-")
    try:
        for name, text in task["files"].items():
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)
        status, err = run_child([medlforge] + task["medlforge_args"], folder, cancel)
        # medlforge reports a refused value with an "Error: " line, by its
        # exit status in newer builds.
        if status != 0 or "Error:" in err:
            return finish("failed", f"medlforge exit status {status}: {last_line(err)}", status, err)
        status, err = run_child([batch] + task["batch_args"] + ["--json", RESULT_FILE, "--no-progress"],
                                folder, cancel)
        if status != 0:
            reason = f"signal {-status}" if status < 0 else f"exit status {status}"
            return finish("failed", f"tolvane-batch {reason}: {last_line(err)}", status, err)
        try:
            with open(os.path.join(folder, RESULT_FILE), encoding="utf-8") as f:
                result = json.load(f)
        except (OSError, ValueError) as error:
            return finish("failed", f"tolvane-batch wrote no readable {RESULT_FILE}: {error}", status, err)
        if result.get("seed") != task["seed"]:
            return finish("failed", f"tolvane-batch ran seed {result.get('seed')}, not {task['seed']}",
                          status, err)
        outcome["result"] = result
        return finish("done", exit_status=status)
    except OSError as error:
        return finish("failed", f"run folder {folder}: {error}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
