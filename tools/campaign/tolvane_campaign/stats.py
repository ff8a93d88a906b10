"""Per-point figures: the pooled success share with its Wilson interval,
the reintegration class shares, FP and CF."""

import math
import statistics

Z95 = statistics.NormalDist().inv_cdf(0.975)  # 1.95996...


def wilson(successes, trials, z=Z95):
    """The Wilson score interval (low, high) of a share, or None without
    trials."""
    if trials <= 0:
        return None
    p = successes / trials
    z2 = z * z
    centre = (p + z2 / (2 * trials)) / (1 + z2 / trials)
    half = z / (1 + z2 / trials) * math.sqrt(p * (1 - p) / trials + z2 / (4 * trials * trials))
    return max(0.0, centre - half), min(1.0, centre + half)


def half_width_points(successes, trials):
    """Half the interval's width in percentage points; 50 without trials."""
    interval = wilson(successes, trials)
    return 50.0 if interval is None else (interval[1] - interval[0]) / 2 * 100


class PointFigures:
    """What the report shows for one point, from its rows."""

    def __init__(self, rows):
        done = [r for r in rows if r["status"] == "done"]
        self.runs = len(done)
        self.failed = len(rows) - len(done)

        def total(column):
            return sum(r[column] or 0 for r in done)

        self.falls = total("fall_count")
        self.judgements = self.falls + total("no_fall_count")
        self.injections = total("injections")
        self.reint = {c: total(c) for c in ("reint_half", "reint_round", "reint_late")}
        self.reint_count = total("reint_count")
        self.fp = total("fp_count")
        self.cf = total("cf_count")
        self.interval = wilson(self.falls, self.judgements)

    @property
    def success_percent(self):
        return None if self.judgements == 0 else self.falls / self.judgements * 100

    @property
    def half_width(self):
        return half_width_points(self.falls, self.judgements)

    def reint_share(self, column):
        return None if self.reint_count == 0 else self.reint[column] / self.reint_count * 100

    def per_run(self, value):
        return None if self.runs == 0 else value / self.runs


def runs_for_half_width(falls, judgements, runs, width):
    """How many more runs a point with `runs` runs and
    these judgements would need for a half-width of at most `width`
    points, if further runs judge as many bursts at the same share; at
    least 1."""
    if judgements == 0 or runs == 0:
        return 1
    share = falls / judgements
    per_run = judgements / runs
    needed = judgements
    while half_width_points(share * needed, needed) > width:
        needed *= 2
    low = needed // 2
    while needed - low > 1:
        middle = (low + needed) // 2
        if half_width_points(share * middle, middle) > width:
            low = middle
        else:
            needed = middle
    return max(1, math.ceil(needed / per_run) - runs)
