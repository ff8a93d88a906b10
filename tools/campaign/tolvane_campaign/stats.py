"""Per-point figures: the pooled success share with its Wilson interval,
the reintegration class shares, FP and CF; with measurements, every
measured figure's mean with its t interval; the differences of two points."""

import json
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
        measured = [measured_values(json.loads(r["result_json"])) for r in done if r.get("result_json")]
        measured = [m for m in measured if m]
        self.measured_runs = len(measured)
        self.values = {name: [m[name] for m in measured] for name in MEASURED_NAMES}
        self.measured = {name: mean_interval(v) for name, v in self.values.items()}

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


# ---- measured figures: per run from tolvane-batch's JSON, per point the
# mean with its 95 % Student t interval.

def _reintegration(key):
    return lambda m, r: m.get("reintegration", {}).get(key)


def _reintegration_mean(m, r):
    """The mean of a run's reintegration times, from their histogram."""
    histogram = m.get("reintegration", {}).get("histogram") or {}
    count = sum(histogram.values())
    return sum(int(slots) * n for slots, n in histogram.items()) / count if count else None


# (name, caption, unit, value from (measurements, results) or None)
MEASURED = (
    ("startup-time", "start-up time", "us", lambda m, r: m.get("startup_time_us")),
    ("precision", "clock precision", "us", lambda m, r: m.get("clock_precision", {}).get("precision_us")),
    ("reint-mean", "reintegration mean", "slots", _reintegration_mean),
    ("reint-median", "reintegration median", "slots", _reintegration("median_slots")),
    ("reint-p95", "reintegration 95 %", "slots", _reintegration("p95_slots")),
    ("reint-max", "reintegration maximum", "slots", _reintegration("max_slots")),
    ("restarts", "host restarts", "", lambda m, r: sum(n.get("host_restarts", 0) for n in m.get("nodes", []))),
    ("fp", "FP", "", lambda m, r: r.get("fp_count")),
    ("cf", "CF", "", lambda m, r: r.get("cf_count")),
)
MEASURED_NAMES = tuple(name for name, *_ in MEASURED)


def measured_values(result):
    """{figure name: value or None} of one run's JSON document; {} without
    measurements."""
    if not result or "measurements" not in result:
        return {}
    m, r = result["measurements"], result.get("results", {})
    out = {}
    for name, _, _, value in MEASURED:
        v = value(m, r)
        out[name] = None if v is None else float(v)
    return out


def _incomplete_beta(a, b, x):
    """The regularised incomplete beta function I_x(a, b), by its
    continued fraction (Lentz)."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    if x > (a + 1) / (a + b + 2):
        return 1.0 - _incomplete_beta(b, a, 1.0 - x)
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log(1 - x)) / a
    tiny = 1e-300
    f, c, d = 1.0, 1.0, 0.0
    for i in range(400):
        m = i // 2
        if i == 0:
            numerator = 1.0
        elif i % 2 == 0:
            numerator = m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m))
        else:
            numerator = -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))
        d = 1.0 + numerator * d
        d = tiny if abs(d) < tiny else d
        d = 1.0 / d
        c = 1.0 + numerator / c
        c = tiny if abs(c) < tiny else c
        f *= c * d
        if abs(1.0 - c * d) < 1e-15:
            break
    return front * (f - 1.0)


def t_quantile(p, df):
    """The p quantile (p > 0.5) of Student's t with df degrees of freedom,
    by bisection on its distribution function."""
    def upper_tail(t):
        return 0.5 * _incomplete_beta(df / 2, 0.5, df / (df + t * t))
    low, high = 0.0, 1.0
    while upper_tail(high) > 1 - p:
        high *= 2
    for _ in range(200):
        middle = (low + high) / 2
        low, high = (middle, high) if upper_tail(middle) > 1 - p else (low, middle)
    return (low + high) / 2


def mean_interval(values):
    """(mean, low, high) of the values with a 95 % t interval; the interval
    is None with fewer than two values; None without values."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    mean = statistics.fmean(values)
    if len(values) < 2:
        return mean, None, None
    half = t_quantile(0.975, len(values) - 1) * statistics.stdev(values) / math.sqrt(len(values))
    return mean, mean - half, mean + half


def newcombe_difference(s1, n1, s2, n2):
    """(difference, low, high) of two shares s1/n1 - s2/n2 with Newcombe's
    hybrid score interval from the two Wilson intervals; None without
    trials on either side."""
    a, b = wilson(s1, n1), wilson(s2, n2)
    if a is None or b is None:
        return None
    p1, p2 = s1 / n1, s2 / n2
    d = p1 - p2
    return d, d - math.sqrt((p1 - a[0]) ** 2 + (b[1] - p2) ** 2), d + math.sqrt((a[1] - p1) ** 2 + (p2 - b[0]) ** 2)


def welch_difference(x, y):
    """(difference of means, low, high) with Welch's 95 % interval; None
    with fewer than two values on either side."""
    x, y = [v for v in x if v is not None], [v for v in y if v is not None]
    if len(x) < 2 or len(y) < 2:
        return None
    vx, vy = statistics.variance(x) / len(x), statistics.variance(y) / len(y)
    d = statistics.fmean(x) - statistics.fmean(y)
    if vx + vy == 0:
        return d, d, d
    df = (vx + vy) ** 2 / (vx ** 2 / (len(x) - 1) + vy ** 2 / (len(y) - 1))
    half = t_quantile(0.975, df) * math.sqrt(vx + vy)
    return d, d - half, d + half
