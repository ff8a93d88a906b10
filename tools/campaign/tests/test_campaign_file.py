"""The campaign file: a bad setting is refused before anything runs, with
its key and value named; a good one gives the grid and the run folders'
files and arguments."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import SMALL, SOURCE_ROOT, TOOL, run_cli, write
from tolvane_campaign import __version__, campaign, params, programs as lookup

BAD = [
    # (what is wrong, campaign file text, expected in the message)
    ("unknown setting", "[fixed]\nburstsize = 10\n", "fixed.burstsize = 10: unknown setting"),
    ("burst size above the cap", "[sweep]\nburst-size = [10, 5000]\n", "sweep.burst-size = 5000: expected 0 .. 1000"),
    ("unknown effect", '[fixed]\neffect = "toggle"\n', 'fixed.effect = "toggle": expected clear, set or flip'),
    ("unknown area", '[fixed]\nareas = "status,cpu"\n', 'fixed.areas = "status,cpu": unknown area "cpu"'),
    ("negative time", "[fixed]\ntime = -1\n", "fixed.time = -1: expected simulated seconds 0 .. 1099511.627776"),
    ("time beyond 2^40 us", "[fixed]\ntime = 1099512\n", "fixed.time = 1099512: expected simulated seconds 0 .."),
    ("too many nodes", "[fixed]\nn = 70\n", "fixed.n = 70: expected 2 .. 64 nodes"),
    ("one node", "[sweep]\nn = [4, 1]\n", "sweep.n = 1: expected 2 .. 64 nodes"),
    ("faults as a number", "[fixed]\nfaults = 1\n", 'fixed.faults = 1: expected "on" or "off"'),
    ("drift above tolvane-batch's range", "[fixed]\ndrift = 1001\n", "fixed.drift = 1001: a clock drift lies above -1 "
     "and at most 1000"),
    ("limit beyond 32 bits", "[fixed]\nlimit = 4294967296\n", "fixed.limit = 4294967296: expected a whole number of "
     "falls 0 .. 2147483647"),
    ("too many replicas", "replicas = 4294967296\n", "replicas = 4294967296: expected a whole number 1 .. 4294967185"),
    ("arrays nested too deeply", "seeds = " + "[" * 5000 + "]" * 5000 + "\n", "not usable TOML: arrays or tables nested too deeply"),
    # Checked by medlforge and tolvane-batch themselves, each point before any run.
    ("slots too short for the frames", "[fixed]\ni = 0\n", "refused before any run:\n  the point: medlforge: "
     "Error: Parameters 'i' and 'g' give slots of 100 macroticks"),
    ("scenario line tolvane-batch refuses", '[sweep]\nscenario = ["plan.txt"]\n', "refused before any run:\n  "
     'scenario="plan.txt": tolvane-batch: plan.txt:2: unknown command \'bogus\''),
    ("text for a number", '[fixed]\nperiod = "4"\n', 'fixed.period = "4": expected a number'),
    ("target outside the cluster", "[fixed]\ntarget = 4\n[sweep]\nn = [8, 4]\n",
     "fixed.target = 4: the cluster of n = 4 nodes has nodes 0 .. 3"),
    ("too many MEDL positions", "[fixed]\nr = 200\n[sweep]\nn = [2, 4]\n", "fixed.r = 200: r x n = 800"),
    ("one drift short", "[fixed]\ndrift = [0, 0, 0]\n", "fixed.drift = [0.0, 0.0, 0.0]: 3 drifts for n = 4 nodes"),
    ("drift of -1", "[sweep]\ndrift = [0, -1]\n", "sweep.drift = -1: a clock drift lies above -1"),
    ("seed 0", "seeds = [1, 0]\n", "seeds = 0: expected whole numbers 1 .. 4294967295"),
    ("seeds and replicas", "seeds = [1]\nreplicas = 3\n", "replicas = 3: give seeds or replicas, not both"),
    ("seed as a setting", "[fixed]\nseed = 5\n", "fixed.seed = 5: not a campaign setting"),
    ("sweep without a list", "[sweep]\nperiod = 4\n", "sweep.period = 4: expected a non-empty list"),
    ("value swept twice", "[sweep]\nperiod = [4, 4.0]\n", "sweep.period = 4.0: listed twice"),
    ("fixed and swept", "[fixed]\nperiod = 2\n[sweep]\nperiod = [4]\n", "sweep.period = [4]: also set in [fixed]"),
    ("setting outside a table", "time = 2\n", "time = 2: unknown key; expected name, seeds, replicas, "
     "measurements, vcd, fixed, sweep"),
    ("not TOML", "[fixed\n", "not valid TOML"),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_setting_is_refused_before_any_run(programs, tmp_path, text, expected):
    path = write(tmp_path, "bad.toml", text)
    write(tmp_path, "plan.txt", "at 10 ms off 2\nat 20 ms bogus\n")
    refused = run_cli(["run", path], programs, tmp_path)
    assert refused.returncode == 2
    assert f"tolvane-campaign: {path}: {expected}" in refused.stderr
    assert not os.path.exists(tmp_path / "bad.sqlite")


def test_grid_and_run_folders():
    # A drift list must match its point's node count: n = 4 keeps only the single drift.
    with pytest.raises(campaign.SettingError, match=r"sweep\.drift = \[0\.0, 0\.0, 0\.0001"):
        campaign.parse("c.toml", {"sweep": {"n": [4], "drift": [[0, 0, 1e-4, 0, 0, 0]]}})
    c = campaign.parse("c.toml", {"seeds": [5, 9], "fixed": {"time": 1.5, "areas": ["registers", "status"], "d": 8},
                                  "sweep": {"n": [4, 6], "effect": ["set", "flip"]}})
    assert c.name == "c" and c.seeds == [5, 9]
    assert [(p["n"], p["effect"]) for p in c.points] == [(4, "set"), (4, "flip"), (6, "set"), (6, "flip")]
    task = campaign.run_task("c", c.points[3], 7)
    assert task["files"]["tolvaneconf.txt"] == ("node_count 6\ndata_size 8\ntdma_rounds 2\nifg_duration 101\n"
                                                "slot_granularity 50\nframe_layout 1\n")
    assert task["files"]["clkdrift.txt"] == "0.0\n" * 6
    assert task["medlforge_args"] == ["n6", "d8", "r2", "i101", "g50", "l1"]
    args = task["batch_args"]
    assert args[args.index("--areas") + 1] == "status,registers"
    assert args[args.index("--time") + 1] == "1.5"
    assert args[args.index("--effect") + 1] == "flip"
    assert args[-2:] == ["--seed", "7"]
    assert c.points[0] != c.points[1] and campaign.point_key(c.points[3]) == task["point"]


def test_a_new_optional_setting_keeps_earlier_points(monkeypatch):
    data = {"fixed": {"time": 1}, "sweep": {"n": [4, 6]}}
    before = [campaign.point_key(p) for p in campaign.parse("c.toml", data).points]
    monkeypatch.setitem(params.PARAMS, "extra", params.Param("extra", params.BATCH, None, str, "--extra"))
    after = campaign.parse("c.toml", data)
    assert [campaign.point_key(p) for p in after.points] == before
    assert "--extra" not in campaign.run_task("c", after.points[0], 1)["batch_args"]
    given = campaign.parse("c.toml", {"fixed": {"time": 1, "extra": "x.txt"}, "sweep": {"n": [4, 6]}})
    assert campaign.point_key(given.points[0]) != before[0]
    args = campaign.run_task("c", given.points[0], 1)["batch_args"]
    assert args[args.index("--extra") + 1] == "x.txt"


def test_replicas_count_from_the_windows_seed():
    assert list(campaign.parse("c.toml", {"replicas": 3}).seeds) == [111, 112, 113]
    assert campaign.parse("c.toml", {}).seeds == [111]


def test_programs_are_found_in_order(tmp_path):
    def program(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write(os.path.dirname(path), os.path.basename(path), "#!/bin/sh\n")
        os.chmod(path, 0o755)
        return str(path)
    script = str(tmp_path / "src" / "tools" / "campaign" / "tolvane-campaign")
    in_build = program(tmp_path / "src" / "build" / "batch" / "tolvane-batch")
    on_path = program(tmp_path / "bin" / "tolvane-batch")
    beside = str(tmp_path / "src" / "tools" / "campaign" / "tolvane-batch")
    given = program(tmp_path / "given" / "tolvane-batch")
    path = {"PATH": str(tmp_path / "bin")}
    monkey_path = os.environ["PATH"]
    try:
        os.environ["PATH"] = path["PATH"]
        assert lookup.locate("batch", given, script, {"TOLVANE_BATCH": on_path})[0] == given
        assert lookup.locate("batch", None, script, {"TOLVANE_BATCH": on_path})[0] == on_path
        assert lookup.locate("batch", None, script, {})[0] == in_build
        program(beside)
        assert lookup.locate("batch", None, script, {})[0] == beside
        assert lookup.locate("batch", None, None, {})[0] == on_path
        assert lookup.locate("batch", str(tmp_path / "nowhere"), script, {})[0] is None
    finally:
        os.environ["PATH"] = monkey_path


def test_version_is_the_projects(programs, tmp_path):
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        project = re.search(r"project\(Tolvane VERSION ([0-9.]+)", f.read()).group(1)
    assert __version__ == project
    answer = run_cli(["--version"], programs, tmp_path)
    assert answer.stdout == f"tolvane-campaign {project}\n"
    for command in ([], ["run"], ["report"], ["plot"]):
        helped = run_cli(command + ["--help"], programs, tmp_path)
        assert helped.returncode == 0 and helped.stdout.startswith("usage: tolvane-campaign"), helped.stderr
    assert os.access(TOOL, os.X_OK)


def test_installed_tree_gets_no_bytecode(tmp_path):
    # Laid out as `cmake --install` lays it; run with bytecode allowed, as
    # root would run it from /usr.
    prefix = tmp_path / "usr"
    (prefix / "bin").mkdir(parents=True)
    shutil.copy2(TOOL, prefix / "bin" / "tolvane-campaign")
    package = os.path.join(os.path.dirname(TOOL), "tolvane_campaign")
    shutil.copytree(package, prefix / "share" / "tolvane" / "python" / "tolvane_campaign",
                    ignore=shutil.ignore_patterns("__pycache__"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
    answer = subprocess.run([sys.executable, str(prefix / "bin" / "tolvane-campaign"), "--version"],
                            capture_output=True, text=True, env=env, cwd=tmp_path, check=False)
    assert answer.returncode == 0 and answer.stdout == f"tolvane-campaign {__version__}\n", answer.stderr
    assert [p for p in prefix.rglob("*") if p.name == "__pycache__" or p.suffix == ".pyc"] == []
