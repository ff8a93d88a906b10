"""One run: tolvane-batch --json in its point's folder (the point's files,
written once per process); and the check of a point before its runs:
medlforge once, whose MEDL files every run of the point then takes along.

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
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types

STDERR_TAIL_LINES = 20
STDERR_TAIL_BYTES = 4000
RESULT_FILE = "result.json"

# What one process keeps from task to task: the programs' versions and
# builds (a lost race only computes one twice), its folder, its watchdog. This
# module travels by value to Dask workers, where its own globals are new in
# every task; a module object in sys.modules lives as long as the process.
def _state():
    state = sys.modules.get(STATE_MODULE)
    if state is None:
        state = sys.modules.setdefault(STATE_MODULE, types.ModuleType(STATE_MODULE))
        state.versions, state.home, state.watchdog = {}, [], []
    return state


STATE_MODULE = "_tolvane_campaign_runner_state"


class Cancel:
    """Lets the local executor stop the runs in progress: every child is
    registered while it runs and killed."""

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
        child.kill()
    except OSError:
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
    versions = _state().versions
    if key in versions:
        return versions[key]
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
    versions[key] = version
    return version


def check_programs(batch_candidates, medlforge_candidates):
    """Where this host finds the two programs: {"batch": path or None, ...}."""
    batch, medlforge = find_program(batch_candidates), find_program(medlforge_candidates)
    return {"host": socket.gethostname(), "batch": batch, "medlforge": medlforge,
            "build": build_of(batch, medlforge) if batch and medlforge else None}


def tail(text):
    lines = text.splitlines()[-STDERR_TAIL_LINES:]
    return "\n".join(lines)[-STDERR_TAIL_BYTES:]


def first_error(text, notes=(), renames=()):
    """The first line of stderr that is not one of the point's notes (what
    the check of the point printed as well), with the run folder's names
    put back to the user's: `renames` is a list of (ours, theirs)."""
    for line in text.splitlines():
        line = line.strip()
        if line and line not in notes:
            for ours, theirs in renames:
                line = line.replace(ours, theirs)
            return line
    return ""


def named(program, line):
    """The line with the program's name in front, once."""
    return line if line.startswith(program + ":") else f"{program}: {line}"


# ---- the children -----------------------------------------------------------------
# Every child runs in the process group of its process's watchdog, a small
# process that waits for its pipe from this process to close and then kills
# its whole group, itself last. A child joins the group at its fork, so a
# driver or Dask worker killed at any moment, by SIGKILL too, takes every
# run it started with it. The group is not the terminal's foreground
# group: a Ctrl-C reaches only the campaign, which then stops its children
# itself.
WATCHDOG = """
import os, signal, sys
sys.stdin.buffer.read()  # until the campaign's end closes the pipe
os.killpg(0, signal.SIGKILL)
"""


def watchdog():
    """This process's watchdog (started on first use, again when it is
    gone): its process id is the children's process group."""
    state = _state()
    if not state.watchdog or state.watchdog[0] != os.getpid() or state.watchdog[1].poll() is not None:
        dog = subprocess.Popen([sys.executable, "-c", WATCHDOG], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, process_group=0)
        state.watchdog[:] = [os.getpid(), dog]
    return state.watchdog[1]


def run_child(args, folder, cancel):
    """Runs one program in `folder`; (exit status, stderr text)."""
    child = subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, process_group=watchdog().pid)
    if cancel is not None:
        cancel.add(child)
    try:
        _, err = child.communicate()
    finally:
        if cancel is not None:
            cancel.remove(child)
    return child.returncode, err.decode("utf-8", "replace")


# ---- run folders ------------------------------------------------------------------
# Every folder of this process lies in one folder named after it; a process
# killed outright leaves it, and the next one on this host sweeps it.
FOLDER_PREFIX = "tolvane-campaign-"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def home():
    """This process's folder under the temporary folder, named by its
    process id and start time (so that threads starting at once agree on
    it); made on first use, when the folders of dead processes go."""
    state = _state()
    if state.home and state.home[0][0] == os.getpid() and os.path.isdir(state.home[0][1]):
        return state.home[0][1]
    base = tempfile.gettempdir()
    try:
        names = os.listdir(base)
    except OSError:
        names = []
    for name in names:
        pid = name[len(FOLDER_PREFIX):].split("-")[0]
        if name.startswith(FOLDER_PREFIX) and pid.isdigit() and not alive(int(pid)):
            shutil.rmtree(os.path.join(base, name), ignore_errors=True)
    with open("/proc/self/stat", encoding="ascii") as f:
        started = f.read().rpartition(")")[2].split()[19]
    folder = os.path.join(base, f"{FOLDER_PREFIX}{os.getpid()}-{started}")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    made = os.lstat(folder)
    if not stat.S_ISDIR(made.st_mode) or made.st_uid != os.getuid():  # not ours: one of our own then
        folder = tempfile.mkdtemp(prefix=f"{FOLDER_PREFIX}{os.getpid()}-", dir=base)
    state.home[:] = [(os.getpid(), folder)]
    return folder


def remove_home():
    state = _state()
    if state.home and state.home[0][0] == os.getpid():
        shutil.rmtree(state.home[0][1], ignore_errors=True)
        state.home.clear()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def build_of(batch, medlforge):
    """The build a run is made by: the start of the SHA-256 over the two
    programs' own SHA-256 (a rebuilt program with a new trajectory is a new
    build, its runs never pool with the old ones)."""
    key = tuple((p, os.stat(p).st_mtime_ns, os.stat(p).st_size) for p in (batch, medlforge))
    versions = _state().versions
    if key not in versions:
        both = sha256_of(batch) + sha256_of(medlforge)
        versions[key] = hashlib.sha256(both.encode()).hexdigest()[:16]
    return versions[key]


def outcome_of(task):
    return {"campaign": task["campaign"], "point": task["point"], "seed": task.get("seed"),
            "kind": task.get("kind", "run"), "host": socket.gethostname(),
            "status": "failed", "exit_status": None, "reason": None, "stderr_tail": None,
            "version": None, "build": None, "result": None}


def perform(task, batch_candidates, medlforge_candidates, cancel=None):
    """A task of either kind: "prepare" a point (prepare_point) or "run"."""
    if task.get("kind") == "prepare":
        return prepare_point(task, batch_candidates, medlforge_candidates, cancel)
    return run_one(task, batch_candidates, medlforge_candidates, cancel)


def write_files(folder, files):
    for name, text in files.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)


def programs_of(outcome, batch_candidates, medlforge_candidates):
    """(batch, medlforge) found on this host, or None with the outcome's
    reason set."""
    batch = find_program(batch_candidates)
    medlforge = find_program(medlforge_candidates)
    if batch is None or medlforge is None:
        missing = "tolvane-batch" if batch is None else "medlforge"
        tried = batch_candidates if batch is None else medlforge_candidates
        outcome["reason"] = f"{missing} not found on {outcome['host']} (tried {', '.join(tried)})"
        return None
    outcome["version"] = program_version(batch)
    outcome["build"] = build_of(batch, medlforge)
    return batch, medlforge


def prepare_point(task, batch_candidates, medlforge_candidates, cancel=None):
    """Checks a point before any of its runs: medlforge writes its MEDL
    files, tolvane-batch reads the point's files and options with --time 0.
    The outcome ("ready" or "failed" with the first error line) carries the
    MEDL files' text, which every run of the point then takes along, and
    the lines tolvane-batch prints for the options (its notes)."""
    outcome = outcome_of(task)
    found = programs_of(outcome, batch_candidates, medlforge_candidates)
    if found is None:
        return outcome
    batch, medlforge = found
    folder = tempfile.mkdtemp(prefix="point-", dir=home())
    try:
        write_files(folder, task["files"])
        status, err = run_child([medlforge] + task["medlforge_args"], folder, cancel)
        # medlforge reports a refused value with an "Error: " line, by its
        # exit status in newer builds.
        if status != 0 or "Error:" in err:
            outcome.update(exit_status=status, reason=named("medlforge", first_error(err)), stderr_tail=tail(err))
            return outcome
        medl = {}
        for name in sorted(os.listdir(folder)):
            if name.startswith("medl") and name.endswith(".txt"):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    medl[name] = f.read()
        status, err = run_child([batch] + task["batch_args"] + ["--no-progress"], folder, cancel)
        if status != 0:
            outcome.update(exit_status=status, stderr_tail=tail(err),
                           reason=named("tolvane-batch", first_error(err, renames=task.get("renames", ()))))
            return outcome
        outcome.update(status="ready", medl=medl, notes=[line.strip() for line in err.splitlines() if line.strip()])
        return outcome
    except OSError as error:
        outcome["reason"] = f"point folder {folder}: {error}"
        return outcome
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if cancel is not None and cancel.event.is_set() and outcome["status"] != "ready":
            outcome["status"] = "cancelled"


def run_one(task, batch_candidates, medlforge_candidates, cancel=None):
    """Runs `task` (campaign.run_task with its point's MEDL files) and
    returns its outcome: the task's identity, "status" done / failed /
    cancelled, and what the database keeps (campaign.store)."""
    started = time.time()
    outcome = outcome_of(task)
    outcome["started"] = datetime.datetime.fromtimestamp(started, datetime.timezone.utc) \
        .strftime("%Y-%m-%dT%H:%M:%SZ")

    def finish(status, reason=None, exit_status=None, err=None):
        if cancel is not None and cancel.event.is_set() and status != "done":
            status = "cancelled"
        outcome.update(status=status, reason=reason, exit_status=exit_status,
                       stderr_tail=tail(err) if err else None, wall_seconds=time.time() - started)
        return outcome

    found = programs_of(outcome, batch_candidates, medlforge_candidates)
    if found is None:
        return finish("failed", outcome["reason"])
    batch, _ = found
    if task.get("build") and outcome["build"] != task["build"]:
        return finish("failed", f"the programs on {outcome['host']} are build {outcome['build']}, "
                                f"not the campaign's {task['build']}")
    folder = None
    mine = f"{task['seed']}-{threading.get_ident()}"
    outputs = [f"result-{mine}.json"] + ([f"run-{mine}.vcd"] if task.get("vcd") else [])
    args = list(task["batch_args"])
    if task.get("vcd"):
        args[args.index("--vcd") + 1] = outputs[1]
    try:
        folder = point_folder(task)
        status, err = run_child([batch] + args + ["--json", outputs[0], "--no-progress"], folder, cancel)
        if status != 0:
            reason = f"signal {-status}" if status < 0 else f"exit status {status}"
            line = first_error(err, task.get("notes", ()), task.get("renames", ()))
            return finish("failed", f"tolvane-batch {reason}: {line}", status, err)
        try:
            with open(os.path.join(folder, outputs[0]), encoding="utf-8") as f:
                result = json.load(f)
        except (OSError, ValueError) as error:
            return finish("failed", f"tolvane-batch wrote no readable {RESULT_FILE}: {error}", status, err)
        if result.get("seed") != task["seed"]:
            return finish("failed", f"tolvane-batch ran seed {result.get('seed')}, not {task['seed']}",
                          status, err)
        if task.get("vcd"):
            with open(os.path.join(folder, outputs[1]), "rb") as f:
                outcome["vcd_bytes"] = f.read()
        outcome["result"] = result
        return finish("done", exit_status=status)
    except OSError as error:
        return finish("failed", f"run folder {folder or home()}: {error}")
    finally:
        for name in outputs if folder else ():
            try:
                os.unlink(os.path.join(folder, name))
            except FileNotFoundError:
                pass


def point_folder(task):
    """The folder of the task's point in this process, its files written
    once: every run of the point runs in it, with outputs of its own."""
    files = dict(task["files"], **task.get("medl", {}))
    key = hashlib.sha256(json.dumps(files, sort_keys=True).encode()).hexdigest()[:16]
    folder = os.path.join(home(), "point-" + key)
    if not os.path.isdir(folder):
        made = tempfile.mkdtemp(prefix="new-", dir=home())
        write_files(made, files)
        try:
            os.rename(made, folder)
        except OSError:  # another thread made it meanwhile
            shutil.rmtree(made, ignore_errors=True)
    return folder
