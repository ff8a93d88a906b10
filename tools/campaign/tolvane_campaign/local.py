"""The local executor: runs on this machine, `jobs` at a time."""

import concurrent.futures
import queue

from . import runner


class LocalExecutor:
    def __init__(self, jobs, batch, medlforge):
        self.parallelism = jobs
        self._candidates = ([batch], [medlforge])
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="run")
        self._cancel = runner.Cancel()
        self._outcomes = queue.Queue()

    def describe(self):
        return f"{self.parallelism} local job{'s' if self.parallelism != 1 else ''}"

    def submit(self, task):
        self._pool.submit(self._run, task)

    def _run(self, task):
        try:
            if self._cancel.event.is_set():
                outcome = dict(task_identity(task), status="cancelled")
            else:
                outcome = runner.perform(task, *self._candidates, cancel=self._cancel)
        except Exception as error:  # a fault here must not lose the run silently
            outcome = dict(task_identity(task), status="failed", reason=f"campaign error: {error!r}")
        self._outcomes.put(outcome)

    def next_outcome(self, timeout):
        """The next finished run's outcome, or None after `timeout` s."""
        try:
            return self._outcomes.get(timeout=timeout)
        except queue.Empty:
            return None

    def cancel(self):
        """Kills the runs in progress and drops those not started."""
        self._cancel.cancel()
        self._pool.shutdown(wait=True, cancel_futures=True)
        runner.remove_home()

    def close(self):
        self._pool.shutdown(wait=True)
        runner.remove_home()


def task_identity(task):
    return {"campaign": task["campaign"], "point": task["point"], "seed": task["seed"],
            "kind": task.get("kind", "run")}
