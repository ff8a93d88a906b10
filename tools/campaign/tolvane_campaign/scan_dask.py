"""A fault-space scan through a Dask cluster: tolvane-scan plans the scan
and keeps its database here; every chunk still to run goes to a worker
with the cluster's files, where tolvane-scan --chunk K recomputes its own
golden prefix and returns its rows; this process stores each chunk as it
comes back (tolvane-scan --import K). The rows do not depend on where a
chunk ran, so the database ends as a local scan's."""

import json
import os
import subprocess
import sys
import time

from .scan_check import CLUSTER_FILES


class ScanDaskError(Exception):
    pass


def cluster_files(folder):
    files = {}
    for name in sorted(os.listdir(folder)):
        if name in CLUSTER_FILES or (name.startswith("medl") and name.endswith(".txt")):
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = f.read()
    return files


def run_chunk_remote(scan_candidates, files, args, chunk):
    """On a worker: the chunk's rows (text), or raises with tolvane-scan's message."""
    import shutil
    import subprocess
    import tempfile
    program = next((p for p in scan_candidates if shutil.which(p) or os.access(p, os.X_OK)), None)
    if program is None:
        raise RuntimeError(f"tolvane-scan not found (tried {', '.join(scan_candidates)})")
    with tempfile.TemporaryDirectory(prefix="tolvane-scan-chunk-") as folder:
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        result = subprocess.run([program, "--no-progress", *args, "--chunk", str(chunk), "--rows", "-"], cwd=folder,
                                capture_output=True)
    if result.returncode != 0:
        raise RuntimeError(f"tolvane-scan --chunk {chunk} failed ({result.returncode}): "
                           f"{result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def run(scan, scan_candidates, args, db, folder, scheduler, progress=None):
    """Runs the chunks of the scan `args` that `db` lacks on the Dask cluster
    at `scheduler`; returns the number of chunks stored."""
    try:
        import cloudpickle
        import distributed
    except ImportError as error:
        raise ScanDaskError(f"--scheduler needs Dask (Debian package python3-distributed): {error}") from None
    plan_run = subprocess.run([scan, "--no-progress", *args, "--db", db, "--plan"], cwd=folder, capture_output=True,
                              text=True)
    if plan_run.returncode != 0:
        raise ScanDaskError(plan_run.stderr.strip() or f"tolvane-scan --plan failed ({plan_run.returncode})")
    plan = json.loads(plan_run.stdout)
    pending = plan["pending"]
    if not pending:
        return 0
    files = cluster_files(folder)
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    client = distributed.Client(scheduler, timeout="30s")
    stored = 0
    try:
        futures = {client.submit(run_chunk_remote, scan_candidates, files, args, c, pure=False): c for c in pending}
        start = time.monotonic()
        for future in distributed.as_completed(futures):
            chunk = futures[future]
            rows = future.result()
            put = subprocess.run([scan, "--no-progress", *args, "--db", db, "--import", str(chunk)], cwd=folder,
                                 input=rows, capture_output=True)
            if put.returncode != 0:
                raise ScanDaskError(put.stderr.decode(errors="replace").strip())
            stored += 1
            if progress:
                progress(stored, len(pending), time.monotonic() - start)
    finally:
        client.close()
    return stored
