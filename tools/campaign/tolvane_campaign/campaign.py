"""The campaign file: fixed and swept settings, seeds; the grid of points
and the runs they make.

    name = "burst-size"          # optional; the file's stem otherwise
    seeds = [111, 112, 113]      # or: replicas = 3 (seeds 111, 112, 113)

    [fixed]                      # one value per setting
    time = 2
    n = 4

    [sweep]                      # a list of values per setting
    burst-size = [10, 100]
    period = [2, 4]

Every setting is one of params.PARAMS; a setting left out keeps its
default. The points are the product of the sweep lists, the first key
varying slowest. Every error names the file, the key and the value.
"""

import itertools
import json
import os
import tomllib

from . import params
from .params import SettingError, show

TOP_KEYS = ("name", "seeds", "replicas", "measurements", "vcd", "fixed", "sweep")


class CampaignError(Exception):
    """A campaign file that cannot be used; the text names the file."""


class Campaign:
    def __init__(self, path, name, seeds, fixed, sweep, points, text, scenarios=None, measurements=False,
                 vcd=None):
        self.path = path        # the file
        self.name = name        # the name its runs carry in the database
        self.seeds = seeds      # list of int
        self.fixed = fixed      # {key: canonical value}
        self.sweep = sweep      # {key: [canonical values]}, file order
        self.points = points    # list of {key: value} over every setting
        self.text = text        # the file as read
        self.scenarios = scenarios or {}  # {scenario setting: the file's text}
        self.measurements = measurements  # every run with tolvane-batch --measurements
        self.vcd = vcd          # None, or {"seeds": set or None, "where": {key: value}}

    def keeps_vcd(self, point, seed):
        """Whether the run of `point` with `seed` keeps its waveform."""
        return self.vcd is not None and (self.vcd["seeds"] is None or seed in self.vcd["seeds"]) and \
            all(point.get(k) == v for k, v in self.vcd["where"].items())


def point_key(point):
    """The point's identity in the database: its settings as canonical JSON.
    A setting whose default is None (not given) is left out, so that a
    new optional setting leaves the identity of every earlier point as it was."""
    return json.dumps({k: v for k, v in point.items() if v is not None}, sort_keys=True, separators=(",", ":"))


def load(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as error:
        raise CampaignError(f"{path}: cannot be read: {error.strerror}") from None
    try:
        text = raw.decode("utf-8")
        data = tomllib.loads(text)
    except UnicodeDecodeError:
        raise CampaignError(f"{path}: not UTF-8 text") from None
    except tomllib.TOMLDecodeError as error:
        raise CampaignError(f"{path}: not valid TOML: {error}") from None
    except RecursionError:
        raise CampaignError(f"{path}: not usable TOML: arrays or tables nested too deeply") from None
    try:
        return parse(path, data, text)
    except SettingError as error:
        raise CampaignError(f"{path}: {error}") from None


def parse(path, data, text=""):
    for key, value in data.items():
        if key not in TOP_KEYS:
            hint = " (settings go into [fixed] or [sweep])" if key in params.PARAMS else ""
            raise SettingError(key, value, "unknown key; expected " + ", ".join(TOP_KEYS) + hint)

    name = data.get("name", os.path.splitext(os.path.basename(path))[0])
    if not isinstance(name, str) or not name.strip():
        raise SettingError("name", name, "expected a non-empty text")

    seeds = parse_seeds(data)
    measurements = data.get("measurements", False)
    if not isinstance(measurements, bool):
        raise SettingError("measurements", measurements, "expected true or false")

    fixed_raw = table(data, "fixed")
    sweep_raw = table(data, "sweep")
    fixed = {key: params.check_value(key, value, "fixed.") for key, value in fixed_raw.items()}
    sweep = {}
    for key, values in sweep_raw.items():
        if key in fixed_raw:
            raise SettingError("sweep." + key, values, "also set in [fixed]; keep it in one of the two")
        if not isinstance(values, list) or not values:
            raise SettingError("sweep." + key, values, "expected a non-empty list of values")
        checked = []
        for value in values:
            try:
                canonical = params.check_value(key, value, "sweep.")
            except SettingError as error:
                raise SettingError("sweep." + key, value, error.reason) from None
            if canonical in checked:
                raise SettingError("sweep." + key, value, "listed twice")
            checked.append(canonical)
        sweep[key] = checked

    def origin(key):
        return "sweep." if key in sweep else "fixed." if key in fixed else "default "

    points = []
    base = params.point_defaults()
    base.update(fixed)
    for combination in itertools.product(*sweep.values()):
        point = dict(base)
        point.update(zip(sweep.keys(), combination))
        params.check_point(point, origin)
        points.append(point)
    scenarios = {}
    for point in points:
        name_given = point["scenario"]
        if name_given is not None and name_given not in scenarios:
            scenarios[name_given] = read_scenario(path, name_given, origin("scenario") + "scenario")
    vcd = parse_vcd(data.get("vcd", False), seeds)
    return Campaign(path, name.strip(), seeds, fixed, sweep, points, text, scenarios, measurements, vcd)


def parse_vcd(value, seeds):
    """vcd = true (every run), or a table: seeds = [...] and/or the
    settings of the points, e.g. vcd = { seeds = [111], burst-size = 10 }."""
    if value is False:
        return None
    if value is True:
        return {"seeds": None, "where": {}}
    if not isinstance(value, dict):
        raise SettingError("vcd", value, "expected true, false or a table of seeds and settings")
    chosen = value.get("seeds")
    if chosen is not None:
        if not isinstance(chosen, list) or not chosen or any(s not in seeds for s in chosen):
            raise SettingError("vcd.seeds", chosen, "expected a list of the campaign's seeds")
        chosen = set(chosen)
    where = {key: params.check_value(key, v, "vcd.") for key, v in value.items() if key != "seeds"}
    return {"seeds": chosen, "where": where}


def read_scenario(campaign_path, name, key):
    """The text of scenario file `name` (relative to the campaign file's
    folder); it travels with every run of the point. Checking its commands
    is tolvane-batch's: a bad line fails the point's runs with its message."""
    where = os.path.join(os.path.dirname(os.path.abspath(campaign_path)), os.path.expanduser(name))
    try:
        with open(where, "rb") as f:
            return f.read().decode("utf-8")
    except OSError as error:
        raise SettingError(key, name, f"cannot be read: {error.strerror}") from None
    except UnicodeDecodeError:
        raise SettingError(key, name, "not UTF-8 text") from None


def table(data, key):
    value = data.get(key, {})
    if not isinstance(value, dict):
        raise SettingError(key, value, f"expected a table [{key}]")
    return value


def parse_seeds(data):
    if "seeds" in data and "replicas" in data:
        raise SettingError("replicas", data["replicas"], "give seeds or replicas, not both")
    if "replicas" in data:
        replicas = data["replicas"]
        most = params.SEED_MAX - params.DEFAULT_SEED + 1
        if isinstance(replicas, bool) or not isinstance(replicas, int) or not 1 <= replicas <= most:
            raise SettingError("replicas", replicas, f"expected a whole number 1 .. {most} (seeds "
                               f"{params.DEFAULT_SEED} .. {params.SEED_MAX})")
        return range(params.DEFAULT_SEED, params.DEFAULT_SEED + replicas)
    seeds = data.get("seeds", [params.DEFAULT_SEED])
    if not isinstance(seeds, list) or not seeds:
        raise SettingError("seeds", seeds, "expected a non-empty list of seeds")
    for seed in seeds:
        if isinstance(seed, bool) or not isinstance(seed, int) or not 1 <= seed <= params.SEED_MAX:
            raise SettingError("seeds", seed, f"expected whole numbers 1 .. {params.SEED_MAX}")
    if len(set(seeds)) != len(seeds):
        duplicate = next(s for s in seeds if seeds.count(s) > 1)
        raise SettingError("seeds", duplicate, "listed twice")
    return list(seeds)


def number_text(value):
    """A number as tolvane-batch and the text files read it back exactly."""
    return repr(value) if isinstance(value, float) else str(value)


# The names of a point's scenario file and a run's waveform in its run folders.
SCENARIO_FILE = "scenario.txt"
VCD_FILE = "run.vcd"


def prepare_task(campaign_name, point, scenarios=None):
    """The check of a point before its runs (runner.prepare_point): its
    files and options, with no simulated time."""
    task = run_task(campaign_name, point, params.DEFAULT_SEED, scenarios)
    args = task["batch_args"]
    args[args.index("--time") + 1] = "0"
    task.update(kind="prepare", seed=None)
    return task


def run_task(campaign_name, point, seed, scenarios=None, measurements=False, vcd=False):
    """Everything one run needs, as plain data (it travels to Dask workers):
    the files of its folder, medlforge's and tolvane-batch's arguments.
    `scenarios` gives the text of the point's scenario file (Campaign.scenarios);
    the point's MEDL files come from its check (prepare_task)."""
    n = point["n"]
    config = "".join(f"{params.CONFIG_KEYS[k]} {point[k]}\n" for k in params.CONFIG_KEYS)
    drifts = point["drift"] if isinstance(point["drift"], list) else [point["drift"]] * n
    files = {"tolvaneconf.txt": config, "clkdrift.txt": "".join(number_text(d) + "\n" for d in drifts)}
    batch_args = []
    for name, param in params.PARAMS.items():
        if param.kind != params.BATCH or point.get(name) is None:
            continue
        if name == "scenario":
            files[SCENARIO_FILE] = (scenarios or {})[point[name]]
            batch_args += [param.option, SCENARIO_FILE]
        else:
            batch_args += [param.option, number_text(point[name])]
    if measurements:
        batch_args.append("--measurements")
    if vcd:
        batch_args += ["--vcd", VCD_FILE]
    batch_args += ["--seed", str(seed)]
    return {
        "kind": "run",
        "vcd": VCD_FILE if vcd else None,
        "renames": [(SCENARIO_FILE, point["scenario"])] if point.get("scenario") else [],
        "campaign": campaign_name,
        "point": point_key(point),
        "seed": seed,
        "files": files,
        "medlforge_args": [params.PARAMS[k].option + str(point[k]) for k in params.CONFIG_KEYS],
        "batch_args": batch_args,
    }


def describe(point, keys):
    """"burst-size=10 period=2" for the given keys."""
    return " ".join(f"{k}={show(point[k])}" for k in keys)
