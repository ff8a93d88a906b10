"""A sweep over scenario files: each point's runs carry its file to
tolvane-batch --scenario and give what a run of that file by hand gives; a
scenario file that cannot be read is refused before any run."""

import json
import os
import sqlite3
import subprocess

from conftest import run_cli, write

PLANS = {
    "away.txt": "# node 2 away for 20 ms\nat 10 ms off 2\nat 30 ms on 2\nat 40 ms stop\n",
    "flip.txt": "at 20150 clear 1 membership[3] 0\nat 40 ms stop\n",
}

CAMPAIGN = """\
seeds = [111]

[fixed]
time = 1
faults = "off"

[sweep]
scenario = ["plans/away.txt", "plans/flip.txt"]
"""


def by_hand(programs, folder, plan):
    """tolvane-batch --scenario on the default four-node cluster, as a user runs it."""
    os.makedirs(folder)
    write(folder, "tolvaneconf.txt", "node_count 4\ndata_size 4\n")
    write(folder, "clkdrift.txt", "0.0\n" * 4)
    write(folder, "plan.txt", PLANS[plan])
    subprocess.run([programs["medlforge"]], cwd=folder, check=True, capture_output=True)
    done = subprocess.run([programs["batch"], "--time", "1", "--faults", "off", "--scenario", "plan.txt",
                           "--json", "-", "--no-progress"], cwd=folder, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_scenario_sweep_runs_each_file(programs, tmp_path):
    os.makedirs(tmp_path / "plans")
    for name, text in PLANS.items():
        write(tmp_path / "plans", name, text)
    campaign = write(tmp_path, "plans.toml", CAMPAIGN)
    done = run_cli(["run", campaign, "--jobs", "2"], programs, tmp_path)
    assert done.returncode == 0, done.stderr
    with sqlite3.connect(tmp_path / "plans.sqlite") as connection:
        got = connection.execute("SELECT point, status, fingerprint, result_json FROM runs ORDER BY point").fetchall()
    assert [json.loads(point)["scenario"] for point, *_ in got] == ["plans/away.txt", "plans/flip.txt"]
    assert {status for _, status, _, _ in got} == {"done"}
    for (point, _, fingerprint, result), plan in zip(got, ["away.txt", "flip.txt"]):
        result = json.loads(result)
        assert result["stopped_by"] == "scenario"
        assert result["sim_time_us"] == 40000.0
        assert [c["took_effect_us"] for c in result["scenario"]][-1] == 40000.0
        assert fingerprint == by_hand(programs, tmp_path / ("hand-" + plan), plan)["fingerprint"], point


def test_unreadable_scenario_file_is_refused_before_any_run(programs, tmp_path):
    campaign = write(tmp_path, "bad.toml", '[fixed]\nscenario = "nowhere.txt"\n')
    refused = run_cli(["run", campaign], programs, tmp_path)
    assert refused.returncode == 2
    assert f'tolvane-campaign: {campaign}: fixed.scenario = "nowhere.txt": cannot be read' in refused.stderr
    assert not os.path.exists(tmp_path / "bad.sqlite")
