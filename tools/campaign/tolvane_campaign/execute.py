"""Drives a campaign: what is missing goes to the executor, what comes back
goes into the database, and --until-ci adds seeds where the interval is
still wide."""

import collections
import json
import os
import signal
import sys
import time

from . import campaign as campaign_file
from . import params, stats
from .files import write_replacing
from .store import owner_name

POLL_S = 0.2
WAIT_POLL_S = 1.0       # how often the runs another driver holds are looked at
CLAIM_REFRESH_S = 20.0  # the heartbeat of this driver's claims (store.CLAIM_STALE_S)


class Progress:
    """"[#####.....]  12/60 runs  1 failed  3.4 runs/s  ETA 14 s" on stderr:
    one line redrawn in place on a terminal; elsewhere (a file, a pipe,
    TERM=dumb) a plain line now and then, with no terminal escapes."""

    WIDTH = 30
    PLAIN_EVERY_S = 5.0

    def __init__(self, enabled, stream=sys.stderr):
        self.enabled, self.stream = enabled, stream
        self.in_place = enabled and escapes_allowed(stream)
        self.start = time.monotonic()
        self.total = self.done = self.failed = 0
        self._drawn = 0.0
        self._shown = False
        self._last = None

    def line(self, now):
        finished = self.done + self.failed
        share = finished / self.total if self.total else 1.0
        filled = int(share * self.WIDTH)
        elapsed = now - self.start
        rate = finished / elapsed if elapsed > 0 and finished else 0.0
        eta = f"{(self.total - finished) / rate:.0f} s" if rate > 0 else "?"
        return (f"[{'#' * filled}{'.' * (self.WIDTH - filled)}] {finished}/{self.total} runs  "
                f"{self.failed} failed  {rate:.2f} runs/s  ETA {eta}")

    def draw(self, force=False):
        now = time.monotonic()
        every = 0.25 if self.in_place else self.PLAIN_EVERY_S
        if not self.enabled or (not force and now - self._drawn < every):
            return
        self._drawn = now
        if not self.in_place:
            counts = (self.total, self.done, self.failed)
            if counts != self._last:
                self._last = counts
                self.stream.write(self.line(now) + "\n")
                self.stream.flush()
            return
        self._shown = True
        self.stream.write("\r" + self.line(now) + "\x1b[K")
        self.stream.flush()

    def message(self, text):
        """A line of its own above the bar."""
        if self._shown:
            self.stream.write("\r\x1b[K")
        self.stream.write(text + "\n")
        self.stream.flush()
        if self._shown:
            self.draw(force=True)

    def end(self):
        if self._shown:
            self.draw(force=True)
            self.stream.write("\n")
            self.stream.flush()
        elif self.enabled:
            self.draw(force=True)


def escapes_allowed(stream):
    """Whether `stream` is a terminal that understands escapes."""
    try:
        terminal = stream.isatty()
    except (AttributeError, ValueError):
        terminal = False
    return terminal and os.environ.get("TERM", "") not in ("", "dumb")


class Interrupt:
    """Turns SIGINT and SIGTERM into a flag that the loop reads between two
    results, so that no database write is cut in half."""

    def __init__(self):
        self.signal = None

    def __enter__(self):
        self._previous = {s: signal.signal(s, self._handle) for s in (signal.SIGINT, signal.SIGTERM)}
        return self

    def _handle(self, number, frame):
        self.signal = number

    def __exit__(self, *exc):
        for s, handler in self._previous.items():
            signal.signal(s, handler)


def safe_name(text):
    name = "".join(c if c.isalnum() or c in "=._,-" else "-" for c in text)
    return "-" + name[1:] if name.startswith(".") else name


class Summary:
    def __init__(self):
        self.done = self.failed = self.left = 0
        self.by_others = 0     # runs that another driver ended meanwhile
        self.lost = 0          # runs that the executor lost (cancelled, not by us)
        self.interrupted = False
        self.narrow = self.capped = self.unjudged = 0

    @property
    def complete(self):
        return not self.interrupted and self.left == 0 and self.lost == 0


class PreparationError(Exception):
    """A point refused by medlforge or tolvane-batch (`refused`), or builds
    that differ."""

    def __init__(self, text, refused=True):
        super().__init__(text)
        self.refused = refused


def prepare(campaign, executor, progress, interrupt):
    """Checks every point with the programs before any run (runner.
    prepare_point); returns (build, {point key: its check's outcome}), or
    None when interrupted."""
    keys = [campaign_file.point_key(p) for p in campaign.points]
    for point in campaign.points:
        executor.submit(campaign_file.prepare_task(campaign.name, point, campaign.scenarios))
    ready, refused, builds = {}, [], {}
    while len(ready) + len(refused) < len(keys):
        if interrupt.signal is not None:
            return None
        outcome = executor.next_outcome(POLL_S)
        if outcome is None:
            continue
        if outcome.get("build"):
            builds.setdefault(outcome["build"], outcome.get("host"))
        point = json.loads(outcome["point"]) if outcome.get("point") else {}
        where = campaign_file.describe(point, campaign.sweep) if campaign.sweep else "the point"
        if outcome["status"] == "ready":
            ready[outcome["point"]] = outcome
            for note in outcome["notes"]:
                progress.message(f"{where}: {note}")
        else:
            refused.append(f"{where}: {outcome.get('reason') or 'not checked (' + outcome['status'] + ')'}")
    if refused:
        raise PreparationError(f"{campaign.path}: refused before any run:\n  " + "\n  ".join(refused))
    if len(builds) > 1:
        listed = ", ".join(f"{b} on {h}" for b, h in sorted(builds.items()))
        raise PreparationError(f"the hosts have different builds of tolvane-batch and medlforge ({listed}); "
                               "one campaign run uses one build", refused=False)
    return next(iter(builds)), ready


def run(campaign, open_store, executor, progress, until_ci=None, max_seeds=None, vcd_folder=None):
    """Runs what the database lacks of `campaign` and returns a Summary.
    The database is opened (open_store()) once every point has passed its
    check, so a refused campaign leaves none behind."""
    with Interrupt() as interrupt:
        prepared = prepare(campaign, executor, progress, interrupt)
        if prepared is None:
            summary = Summary()
            summary.interrupted = True
            executor.cancel()
            return summary
        build, ready = prepared
        store = open_store()
        return Driver(campaign, store, executor, progress, build, ready, vcd_folder).run(until_ci, max_seeds,
                                                                                       interrupt)


class Driver:
    """Claims, submits and records the runs of one campaign for one build."""

    def __init__(self, campaign, store, executor, progress, build, ready, vcd_folder):
        self.campaign, self.store, self.executor, self.progress = campaign, store, executor, progress
        self.build, self.ready, self.vcd_folder = build, ready, vcd_folder
        self.owner = owner_name()
        self.summary = Summary()
        self.keys = [campaign_file.point_key(p) for p in campaign.points]
        self.points = dict(zip(self.keys, campaign.points))
        self.pending = collections.deque()   # (key, seed) to claim
        self.waiting = {}                    # (key, seed) claimed by another driver at work
        self.outstanding = {key: 0 for key in self.keys}  # in flight here or waited for
        self.seeds_of = {key: set() for key in self.keys}
        self.in_flight = 0
        self.capacity = 2 * max(1, getattr(executor, "parallelism", 1))
        self.broken = False

    def wanted(self, key, seed, known):
        """Whether (key, seed) is still to be run by this campaign."""
        status = known.get((key, seed))
        if status == "unmeasured":
            return self.campaign.measurements
        if status == "done" and self.campaign.keeps_vcd(self.points[key], seed):
            return not os.path.exists(self.vcd_path(key, seed))
        return status != "done"

    def vcd_path(self, key, seed):
        """DB-vcd/CAMPAIGN/SWEPT-seedSEED.vcd, the names made safe for a
        file name (no folder of a name's own, no leading dot)."""
        stem = campaign_file.describe(self.points[key], self.campaign.sweep).replace(" ", "_") or "point"
        return os.path.join(self.vcd_folder, safe_name(self.campaign.name), f"{safe_name(stem)}-seed{seed}.vcd")

    def add(self, key, seed):
        self.pending.append((key, seed))
        self.seeds_of[key].add(seed)
        self.outstanding[key] += 1
        self.progress.total += 1

    def run(self, until_ci, max_seeds, interrupt):
        self.store.note_campaign(self.campaign)
        known = self.store.runs_of(self.campaign.name, self.build)
        for (key, seed), status in known.items():
            if key in self.seeds_of:
                self.seeds_of[key].add(seed)
        for key in self.keys:
            wanted = self.campaign.seeds
            if until_ci is not None:
                # Seeds added by an earlier --until-ci run are part of the point.
                wanted = list(wanted) + sorted(s for s in self.seeds_of[key] if s not in self.campaign.seeds)
            for seed in wanted:
                if self.wanted(key, seed, known):
                    self.add(key, seed)
        self.until_ci, self.max_seeds = until_ci, max_seeds
        if until_ci is not None:
            for key in self.keys:
                if self.outstanding[key] == 0:
                    self.extend(key)

        self.progress.draw(force=True)
        beat = looked = time.monotonic()
        while interrupt.signal is None and (self.pending or self.in_flight or self.waiting):
            self.submit_some(known)
            now = time.monotonic()
            if now - beat > CLAIM_REFRESH_S:
                self.store.heartbeat(self.owner)
                beat = now
            if self.waiting and now - looked > WAIT_POLL_S:
                self.look_at_waiting()
                looked = now
            if not self.in_flight:
                if self.waiting:
                    time.sleep(min(POLL_S, WAIT_POLL_S))
                continue
            outcome = self.executor.next_outcome(POLL_S)
            self.progress.draw()
            if outcome is not None:
                self.in_flight -= 1
                self.ended(outcome)
        summary = self.summary
        if interrupt.signal is not None:
            summary.interrupted = True
            self.executor.cancel()
            # Runs that ended before the interrupt are kept.
            while (outcome := self.executor.next_outcome(0)) is not None:
                if outcome["status"] in ("done", "failed"):
                    self.record(outcome)
        else:
            self.executor.close()
        self.store.release(self.owner)
        self.progress.end()
        summary.left = self.progress.total - summary.done - summary.failed - summary.by_others - summary.lost
        return summary

    def submit_some(self, known):
        while self.pending and self.in_flight < self.capacity and not self.broken:
            key, seed = self.pending.popleft()
            redo = known.get((key, seed)) in ("done", "unmeasured")
            if not self.store.claim(self.campaign.name, key, seed, self.build, self.owner, redo_done=redo):
                self.waiting[(key, seed)] = True
                continue
            task = campaign_file.run_task(self.campaign.name, self.points[key], seed, self.campaign.scenarios,
                                          self.campaign.measurements, self.campaign.keeps_vcd(self.points[key], seed))
            prepared = self.ready[key]
            task.update(medl=prepared["medl"], notes=prepared["notes"], build=self.build)
            self.executor.submit(task)
            self.in_flight += 1

    def look_at_waiting(self):
        """The runs another driver claimed: ended (counted as its), or free
        again (its driver is gone: claimed here)."""
        for (key, seed) in list(self.waiting):
            status = self.store.status(self.campaign.name, key, seed, self.build)
            if status == "claimed":
                continue
            del self.waiting[(key, seed)]
            if status == "done":
                self.summary.by_others += 1
                self.progress.done += 1
                self.point_ended(key)
            elif status == "failed":  # there: not run again here
                self.summary.failed += 1
                self.progress.failed += 1
                self.point_ended(key)
            else:
                self.pending.append((key, seed))

    def ended(self, outcome):
        if outcome["status"] in ("done", "failed"):
            self.record(outcome)
        else:
            # Cancelled, though not by us: a lost scheduler, for one. What
            # is not yet submitted stays for the next time.
            self.summary.lost += 1
            self.store.release(self.owner, self.campaign.name, outcome.get("point"), outcome.get("seed"))
            if not self.broken:
                self.broken = True
                self.progress.message("the executor lost a run (cancelled); no more runs are sent")
                self.summary.lost += len(self.pending)
                self.pending.clear()
        self.point_ended(outcome.get("point"))

    def point_ended(self, key):
        if key not in self.outstanding:
            return
        self.outstanding[key] -= 1
        if self.until_ci is not None and self.outstanding[key] == 0 and not self.broken:
            self.extend(key)

    def extend(self, key):
        """--until-ci: more seeds for a point whose runs have all ended."""
        summary = self.summary
        figures = stats.PointFigures(self.store.rows(self.campaign.name, key, self.build))
        if figures.judgements == 0:
            summary.unjudged += 1
            return
        if figures.half_width <= self.until_ci:
            summary.narrow += 1
            return
        tried = len(self.seeds_of[key])
        if tried >= self.max_seeds:
            summary.capped += 1
            return
        more = min(stats.runs_for_half_width(figures.falls, figures.judgements, figures.runs, self.until_ci),
                   self.max_seeds - tried)
        seed = max(self.seeds_of[key])
        for _ in range(more):
            seed += 1
            while seed in self.seeds_of[key]:
                seed += 1
            if seed > params.SEED_MAX:
                summary.capped += 1
                return
            self.add(key, seed)

    def record(self, outcome):
        outcome["build"] = self.build  # the claim's; a worker of another build failed the run
        vcd = outcome.pop("vcd_bytes", None)
        if vcd is not None and outcome["status"] == "done":
            path = self.vcd_path(outcome["point"], outcome["seed"])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write_replacing(path, vcd)
        self.store.record(outcome)
        summary, progress = self.summary, self.progress
        if outcome["status"] == "done":
            summary.done += 1
            progress.done += 1
        else:
            summary.failed += 1
            progress.failed += 1
            point = json.loads(outcome["point"])
            where = campaign_file.describe(point, self.campaign.sweep) if self.campaign.sweep else "the point"
            progress.message(f"run failed: {where}, seed {outcome['seed']}: {outcome['reason']}")
