"""The Dask executor: sends every run to the workers of an existing Dask
distributed cluster. The workers need only tolvane-batch and medlforge (on
their PATH or at the path given); the run code travels with each task.
The outcomes come back to this process, the only one that writes the
database. Dask runs a task again elsewhere when its worker is lost, so a
lost worker costs only the runs it had started.
"""

import queue

from . import runner
from .local import task_identity

CONNECT_TIMEOUT = "30s"


class ExecutorError(Exception):
    pass


class DaskExecutor:
    def __init__(self, address, batch_candidates, medlforge_candidates):
        try:
            import cloudpickle
            import distributed
        except ImportError as error:
            raise ExecutorError(f"--scheduler needs Dask (Debian package python3-distributed): {error}") from None
        # The workers need not have this package: the run code goes by value.
        cloudpickle.register_pickle_by_value(runner)
        self._candidates = (batch_candidates, medlforge_candidates)
        try:
            self.client = distributed.Client(address, timeout=CONNECT_TIMEOUT)
        except (OSError, TimeoutError) as error:
            raise ExecutorError(f"cannot reach the Dask scheduler at {address}: {error}") from None
        self.address = address
        self._futures = set()
        self._outcomes = queue.Queue()
        try:
            self._check_workers()
        except BaseException:
            self.client.close()
            raise

    def _check_workers(self):
        found = self.client.run(runner.check_programs, *self._candidates)
        if not found:
            raise ExecutorError(f"the Dask scheduler at {self.address} has no workers")
        for worker, where in sorted(found.items()):
            for program, key in (("tolvane-batch", "batch"), ("medlforge", "medlforge")):
                if where[key] is None:
                    tried = ", ".join(self._candidates[0 if key == "batch" else 1])
                    raise ExecutorError(f"worker {worker} on {where['host']}: {program} not found (tried {tried})")
        builds = {}
        for worker, where in sorted(found.items()):
            builds.setdefault(where["build"], []).append(f"{worker} on {where['host']}")
        if len(builds) > 1:
            listed = "; ".join(f"build {b}: {', '.join(w)}" for b, w in sorted(builds.items()))
            raise ExecutorError(f"the workers have different builds of tolvane-batch and medlforge ({listed}); "
                                "one campaign run uses one build")
        threads = self.client.nthreads()
        self.parallelism = max(1, sum(threads.values()))
        self._workers = len(threads)

    def describe(self):
        return f"Dask at {self.address} ({self._workers} workers, {self.parallelism} threads)"

    def submit(self, task):
        future = self.client.submit(runner.perform, task, *self._candidates, pure=False)
        self._futures.add(future)
        future.add_done_callback(lambda f, task=task: self._outcomes.put((task, f)))

    def next_outcome(self, timeout):
        try:
            task, future = self._outcomes.get(timeout=timeout)
        except queue.Empty:
            return None
        self._futures.discard(future)
        if future.status == "finished":
            return future.result()
        if future.status == "cancelled":
            return dict(task_identity(task), status="cancelled")
        # The run code returns its failures; an exception here is Dask's
        # (a task that kept losing its workers, for one).
        return dict(task_identity(task), status="failed", reason=f"dask: {future.exception()!r}")

    def cancel(self):
        if self._futures:
            self.client.cancel(list(self._futures))
        self.close()

    def close(self):
        self.client.close()
