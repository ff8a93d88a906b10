"""The settings a campaign can fix or sweep, and how each reaches a run.

Three kinds: tolvane-batch options (passed as --name value), the cluster's
medlforge parameters (written into tolvaneconf.txt and passed as medlforge
options), and the clock drifts (clkdrift.txt). Each parameter checks its own
values; `check_point` then checks what depends on several of them.

A further batch option is one more `Param` in PARAMS with its check; with
the default None it is passed only where it is set, and the points of
earlier campaigns keep their identity (campaign.point_key). A setting that
names a file would also put the file's text into the run's `files`, so
that it travels with the run (campaign.run_task).
"""

import math

BATCH, CLUSTER, DRIFT = "batch", "cluster", "drift"

SEED_MAX = 4294967295  # tolvane-batch --seed: 1 .. 2^32 - 1
BURST_SIZE_CAP = 1000  # tolvane-batch caps larger burst sizes to this
AREAS = ("status", "control", "message", "registers")
EFFECTS = ("clear", "set", "flip")
DEFAULT_SEED = 111     # the window's, and tolvane-batch's without --seed
INT32_MAX = 2147483647  # tolvane-batch reads --target and --limit as 32-bit numbers
LONGEST_TIME_S = 2 ** 40 / 1e6  # tolvane-batch --time: at most 2^40 us
DRIFT_LOW, DRIFT_HIGH = -1.0, 1000.0  # clkdrift.txt: above -1, at most 1000
# medlforge's bounds; what depends on several of them (the slot's length
# against the frame's) is medlforge's own check of each point before its runs.
MAX_NODES, MAX_DATA, MAX_POSITIONS, MACROTICK_LIMIT = 64, 16, 512, 1000000


class SettingError(ValueError):
    """A bad setting: `key` and `value` as the user wrote them, and why."""

    def __init__(self, key, value, reason):
        super().__init__(f"{key} = {show(value)}: {reason}")
        self.key, self.value, self.reason = key, value, reason


def show(value):
    """A value as it would be written in TOML."""
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, list):
        return "[" + ", ".join(show(v) for v in value) + "]"
    return str(value)


# ---- value checks: each returns the value in its canonical form or raises
# ValueError with the reason.

def real(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError("expected a number")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError("expected a finite number")
    return value


def whole(value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError("expected a whole number")
    return value


def within(check, low, high, what):
    def checked(value):
        value = check(value)
        if (low is not None and value < low) or (high is not None and value > high):
            raise ValueError(what)
        return value
    return checked


def on_off(value):
    # `is`, not `==`: 1 and 0 are no answer to on or off.
    if value is True or value == "on":
        return "on"
    if value is False or value == "off":
        return "off"
    raise ValueError('expected "on" or "off" (or true, false)')


def areas(value):
    names = value.split(",") if isinstance(value, str) else value
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
        raise ValueError('expected a comma list such as "status,control" or a list of names')
    if names in (["none"], [""], []):
        return "none"
    unknown = [n for n in names if n not in AREAS]
    if unknown:
        raise ValueError(f"unknown area {show(unknown[0])}: expected status, control, message, registers or none")
    return ",".join(a for a in AREAS if a in names)


def effect(value):
    if value not in EFFECTS:
        raise ValueError("expected clear, set or flip")
    return value


def drift(value):
    """One drift for every node, or a list with one per node."""
    values = value if isinstance(value, list) else [value]
    out = []
    for v in values:
        v = real(v)
        if not DRIFT_LOW < v <= DRIFT_HIGH:
            raise ValueError(f"a clock drift lies above {DRIFT_LOW:g} and at most {DRIFT_HIGH:g} "
                             "(relative deviation of the oscillator; tolvane-batch's clkdrift.txt range)")
        out.append(v)
    if isinstance(value, list):
        if not out:
            raise ValueError("expected a drift or a list of one drift per node")
        return out
    return out[0]


def file_name(value):
    if not isinstance(value, str) or not value.strip():
        raise ValueError("expected a file name")
    return value


class Param:
    """One setting: its kind, its default, its value check and, for batch
    options and medlforge parameters, the option it becomes."""

    def __init__(self, name, kind, default, check, option=None, doc=""):
        self.name, self.kind, self.default, self.check = name, kind, default, check
        self.option, self.doc = option, doc


PARAMS = {p.name: p for p in [
    # tolvane-batch options; the defaults are its own (the window's).
    Param("time", BATCH, 10.0, within(real, 0.0, LONGEST_TIME_S, f"expected simulated seconds 0 .. {LONGEST_TIME_S}"),
          "--time",
          "simulated seconds"),
    Param("faults", BATCH, "on", on_off, "--faults", "fault injection on or off"),
    Param("target", BATCH, 0, within(whole, 0, MAX_NODES - 1, f"expected a node number 0 .. {MAX_NODES - 1}"),
          "--target",
          "target node"),
    Param("areas", BATCH, "status,control,message", areas, "--areas", "CNI areas and registers hit"),
    Param("period", BATCH, 4.0, real, "--period", "stream period in TDMA rounds"),
    Param("deviance", BATCH, 0.5, real, "--deviance", "stream deviance in TDMA rounds"),
    Param("burst-length", BATCH, 1.0, real, "--burst-length", "burst length in slots"),
    Param("burst-size", BATCH, 100,
          within(whole, 0, BURST_SIZE_CAP, f"expected 0 .. {BURST_SIZE_CAP} injections per burst "
                 "(tolvane-batch caps larger sizes)"), "--burst-size", "injections per burst"),
    Param("effect", BATCH, "flip", effect, "--effect", "clear, set or flip"),
    Param("limit", BATCH, 100000, within(whole, 0, INT32_MAX, f"expected a whole number of falls 0 .. {INT32_MAX}"),
          "--limit",
          "stop at this many falls, 0 = none"),
    Param("scenario", BATCH, None, file_name, "--scenario",
          "scenario file of timed commands, relative to the campaign file (none by default)"),
    # medlforge's parameters, under its option letters; its defaults.
    # (A single node's cold start is never answered: medlforge wants two.)
    Param("n", CLUSTER, 4, within(whole, 2, MAX_NODES, f"expected 2 .. {MAX_NODES} nodes"), "n", "node count"),
    Param("d", CLUSTER, 4, within(whole, 1, MAX_DATA, f"expected 1 .. {MAX_DATA} data bytes"), "d", "data size"),
    Param("r", CLUSTER, 2, within(whole, 1, MAX_POSITIONS, f"expected 1 .. {MAX_POSITIONS} TDMA rounds"), "r",
          "TDMA rounds"),
    Param("i", CLUSTER, 101, within(whole, 0, MACROTICK_LIMIT, f"expected 0 .. {MACROTICK_LIMIT} macroticks"), "i",
          "inter-frame gap in macroticks"),
    Param("g", CLUSTER, 50, within(whole, 1, MACROTICK_LIMIT, f"expected 1 .. {MACROTICK_LIMIT} macroticks"), "g",
          "slot granularity in macroticks"),
    Param("l", CLUSTER, 1, within(whole, 0, 1, "expected 0 (NNNN-IIII) or 1 (NINI-ININ)"), "l",
          "frame layout"),
    Param("drift", DRIFT, 0.0, drift, None, "clock drift of every node, or a list of one per node"),
]}

# Written as tolvaneconf.txt keys, in medlforge's order.
CONFIG_KEYS = {"n": "node_count", "d": "data_size", "r": "tdma_rounds", "i": "ifg_duration",
               "g": "slot_granularity", "l": "frame_layout"}

# Options the campaign sets itself.
RESERVED = {"seed": "seeds come from the campaign's seeds or replicas",
            "json": "the campaign collects the JSON itself",
            "progress": "the campaign draws its own progress"}


def check_value(key, value, where):
    """The canonical value of setting `key`, or SettingError naming
    `where` + key."""
    param = PARAMS.get(key)
    if param is None:
        if key in RESERVED:
            raise SettingError(where + key, value, f"not a campaign setting: {RESERVED[key]}")
        raise SettingError(where + key, value, "unknown setting; known: " + ", ".join(PARAMS))
    try:
        return param.check(value)
    except ValueError as error:
        raise SettingError(where + key, value, str(error)) from None


def check_point(point, origin):
    """Checks what depends on several settings of one point. `origin` maps a
    key to where it was set ("fixed." or "sweep.")."""
    n = point["n"]
    if point["target"] >= n:
        raise SettingError(origin("target") + "target", point["target"],
                           f"the cluster of n = {n} nodes has nodes 0 .. {n - 1}")
    if point["r"] * n > MAX_POSITIONS:
        raise SettingError(origin("r") + "r", point["r"],
                           f"r x n = {point['r'] * n} with n = {n}: at most {MAX_POSITIONS} MEDL positions")
    drifts = point["drift"]
    if isinstance(drifts, list) and len(drifts) != n:
        raise SettingError(origin("drift") + "drift", drifts,
                           f"{len(drifts)} drifts for n = {n} nodes: give one per node, or one number for all")


def point_defaults():
    return {name: p.default for name, p in PARAMS.items()}
