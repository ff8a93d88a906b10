"""Plain runs for a fault-space scan: experiments of a scan database given
again to tolvane-batch as scenarios (`at T flip N WORD BIT`, `at E stop`)
and judged from tolvane-batch's observation log (--observe) against a
golden tolvane-batch run, by the README's class rules written once more,
independently of tolvane-scan's own code."""

import math
import os
import random
import shutil
import sqlite3
import subprocess
import tempfile

APPLICATION = 5
CLUSTER_FILES = ("tolvaneconf.txt", "clkdrift.txt")


class ScanCheckError(Exception):
    pass


def settings(db):
    with sqlite3.connect(db) as con:
        return dict(con.execute("SELECT key, value FROM scan_settings"))


def horizon_end(s, instant):
    """The first check instant (from + k x round) at or after instant + horizon."""
    start = float(int(s["from_us"]))
    round_us = float(s["round_us"])
    t = float(instant) + float(s["horizon_rounds"]) * round_us
    k = int(math.floor((t - start) / round_us))
    while start + k * round_us <= t:
        k += 1
    while k > 0 and start + (k - 1) * round_us > t:
        k -= 1
    while k > 0 and start + (k - 1) * round_us >= t:
        k -= 1
    return start + k * round_us


def fault_line(s, site, instant):
    target = int(s["target"])
    if site["area"] == "crc":
        if s["effect"] != "flip":
            return None
        return f"at {instant} crc {site['word']} {site['bit']}\n"
    return f"at {instant} {s['effect']} {target} {site['word']} {site['bit']}\n"


def parse_log(text):
    log = {"data": {}, "falls": [], "end": None}
    for line in text.splitlines():
        f = line.split()
        if not f:
            continue
        if f[0] == "data":
            log["data"].setdefault(int(f[2]), []).append((float(f[1]), f[3]))
        elif f[0] == "fall":
            log["falls"].append((float(f[1]), int(f[2])))
        elif f[0] == "end":
            log["end"] = {"time": float(f[1]), "digest": f[2],
                          "restarts": [int(x) for x in f[3].split(",")],
                          "states": [int(x) for x in f[4].split(",")]}
    if log["end"] is None:
        raise ScanCheckError("the observation log has no end line")
    return log


def data_at(entries, t):
    value = None
    for time, data in entries:
        if time <= t:
            value = data
        else:
            break
    return value


def classify(golden, fault, target, instant, end):
    """The class of the fault run `fault` against `golden` (parsed logs)."""
    nodes = len(golden["end"]["restarts"])
    fell = {j for j in range(nodes) if fault["end"]["restarts"][j] > golden["end"]["restarts"][j]}
    target_fall = min((t for t, j in fault["falls"] if j == target and t >= instant), default=math.inf)
    wrong = set()
    for j in range(nodes):
        if j == target or j in fell:
            continue
        g, f = golden["data"].get(j, []), fault["data"].get(j, [])
        times = sorted({t for t, _ in g + f if instant <= t < min(end, target_fall)})
        if data_at(g, instant) != data_at(f, instant) and instant < target_fall:
            times.insert(0, instant)
        if any(data_at(g, t) != data_at(f, t) for t in times):
            wrong.add(j)
    if len(fell) == nodes:
        return "cluster-failure"
    if fell - {target}:
        return "propagated"
    if wrong:
        return "value-failure"
    if target in fell:
        return "detected-reintegrated" if fault["end"]["states"][target] == APPLICATION else "detected"
    return "masked" if fault["end"]["digest"] == golden["end"]["digest"] else "latent"


def copy_cluster(cluster, folder):
    for name in os.listdir(cluster):
        if name in CLUSTER_FILES or (name.startswith("medl") and name.endswith(".txt")):
            shutil.copy(os.path.join(cluster, name), os.path.join(folder, name))


def batch_log(batch, folder, s, scenario, name):
    path = os.path.join(folder, name + ".txt")
    with open(path, "w") as f:
        f.write(scenario)
    log = os.path.join(folder, name + ".log")
    end_s = (max(float(x.split()[1]) for x in scenario.splitlines() if x.startswith("at")) + 1000.0) / 1e6
    result = subprocess.run([batch, "--faults", "off", "--target", s["target"], "--time", repr(end_s),
                             "--scenario", path, "--observe", log, "--no-progress"],
                            cwd=folder, capture_output=True, text=True)
    if result.returncode != 0:
        raise ScanCheckError(f"tolvane-batch failed ({result.returncode}): {result.stderr.strip()}")
    with open(log) as f:
        return parse_log(f.read())


def pick(db, count, seed, how=("run", "merged", "no-change")):
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT r.instant, r.site, r.outcome, s.area, s.field, s.word, s.bit FROM scan_results r "
                           "JOIN scan_sites s ON s.site = r.site WHERE r.how IN (%s) AND r.outcome != 'run-error' "
                           "ORDER BY r.instant, r.site" % ",".join("?" * len(how)), how).fetchall()
    rows = [r for r in rows]
    random.Random(seed).shuffle(rows)
    return rows[:count]


def check(db, cluster, batch, count, seed=1, progress=None):
    """Re-runs `count` experiments of the scan in `db` (cluster files in
    `cluster`) as tolvane-batch scenarios; returns (agreeing, rows) with
    rows of (instant, site, field, scan class, batch class)."""
    s = settings(db)
    target = int(s["target"])
    chosen = pick(db, count, seed)
    out = []
    goldens = {}
    with tempfile.TemporaryDirectory(prefix="tolvane-scan-check-") as folder:
        copy_cluster(cluster, folder)
        for n, (instant, site, outcome, area, field, word, bit) in enumerate(chosen):
            end = horizon_end(s, instant)
            line = fault_line(s, {"area": area, "word": word, "bit": bit}, instant)
            if line is None:
                continue
            stop = f"at {end:.17g} stop\n"
            if end not in goldens:
                goldens[end] = batch_log(batch, folder, s, stop, "golden")
            fault = batch_log(batch, folder, s, line + stop, "fault")
            plain = classify(goldens[end], fault, target, float(instant), end)
            out.append((instant, site, field, outcome, plain))
            if progress:
                progress(n + 1, len(chosen))
    return sum(1 for r in out if r[3] == r[4]), out
