"""Drives a campaign: what is missing goes to the executor, what comes back
goes into the database, and --until-ci adds seeds where the interval is
still wide."""

import json
import signal
import sys
import time

from . import campaign as campaign_file
from . import params, stats

POLL_S = 0.2


class Progress:
    """"[#####.....]  12/60 runs  1 failed  3.4 runs/s  ETA 14 s" on stderr."""

    WIDTH = 30

    def __init__(self, enabled, stream=sys.stderr):
        self.enabled, self.stream = enabled, stream
        self.start = time.monotonic()
        self.total = self.done = self.failed = 0
        self._drawn = 0.0
        self._shown = False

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
        if not self.enabled or (not force and now - self._drawn < 0.25):
            return
        self._drawn = now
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


class Summary:
    def __init__(self):
        self.done = self.failed = self.left = 0
        self.interrupted = False
        self.narrow = self.capped = self.unjudged = 0


def run(campaign, store, executor, progress, until_ci=None, max_seeds=None):
    """Runs what the database lacks of `campaign` and returns a Summary."""
    with Interrupt() as interrupt:
        return run_until_done(campaign, store, executor, progress, until_ci, max_seeds, interrupt)


def run_until_done(campaign, store, executor, progress, until_ci, max_seeds, interrupt):
    store.note_campaign(campaign)
    known = store.runs_of(campaign.name)
    keys = [campaign_file.point_key(p) for p in campaign.points]
    points = dict(zip(keys, campaign.points))
    outstanding = {key: 0 for key in keys}
    seeds_of = {key: set() for key in keys}
    for (key, seed), status in known.items():
        if key in seeds_of:
            seeds_of[key].add(seed)
    summary = Summary()
    submitted = ended = 0

    def submit(key, seed):
        nonlocal submitted
        executor.submit(campaign_file.run_task(campaign.name, points[key], seed, campaign.scenarios))
        seeds_of[key].add(seed)
        outstanding[key] += 1
        submitted += 1
        progress.total += 1

    for key in keys:
        wanted = list(campaign.seeds)
        if until_ci is not None:
            # Seeds added by an earlier --until-ci run are part of the point.
            wanted += sorted(s for s in seeds_of[key] if s not in campaign.seeds)
        for seed in wanted:
            if known.get((key, seed)) != "done":
                submit(key, seed)

    def extend(key):
        """--until-ci: more seeds for a point whose runs have all ended."""
        figures = stats.PointFigures(store.rows(campaign.name, key))
        if figures.judgements == 0:
            summary.unjudged += 1
            return
        if figures.half_width <= until_ci:
            summary.narrow += 1
            return
        tried = len(seeds_of[key])
        if tried >= max_seeds:
            summary.capped += 1
            return
        more = min(stats.runs_for_half_width(figures.falls, figures.judgements, figures.runs, until_ci),
                   max_seeds - tried)
        seed = max(seeds_of[key])
        for _ in range(more):
            seed += 1
            while seed in seeds_of[key]:
                seed += 1
            if seed > params.SEED_MAX:
                summary.capped += 1
                return
            submit(key, seed)

    if until_ci is not None:
        for key in keys:
            if outstanding[key] == 0:
                extend(key)

    progress.draw(force=True)
    while submitted > ended and interrupt.signal is None:
        outcome = executor.next_outcome(POLL_S)
        progress.draw()
        if outcome is None:
            continue
        ended += 1
        if outcome["status"] not in ("done", "failed"):
            continue
        record(store, outcome, summary, progress, campaign)
        key = outcome["point"]
        outstanding[key] -= 1
        if until_ci is not None and outstanding[key] == 0:
            extend(key)
    if interrupt.signal is not None:
        summary.interrupted = True
        executor.cancel()
        # Runs that ended before the interrupt are kept.
        while (outcome := executor.next_outcome(0)) is not None:
            if outcome["status"] in ("done", "failed"):
                record(store, outcome, summary, progress, campaign)
    else:
        executor.close()
    progress.end()
    summary.left = submitted - summary.done - summary.failed
    return summary


def record(store, outcome, summary, progress, campaign):
    store.record(outcome)
    if outcome["status"] == "done":
        summary.done += 1
        progress.done += 1
    else:
        summary.failed += 1
        progress.failed += 1
        point = json.loads(outcome["point"])
        where = campaign_file.describe(point, campaign.sweep) if campaign.sweep else "the point"
        progress.message(f"run failed: {where}, seed {outcome['seed']}: {outcome['reason']}")
