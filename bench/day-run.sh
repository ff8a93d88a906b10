#!/bin/sh
# One simulated day without faults (not a test: about 40 minutes of wall
# time for four nodes): the demo cluster (demo/'s configuration and drifts,
# medlforge's files) runs DAY_SECONDS with --faults off and --measurements.
# A fault-free run must record no restart and no fall, every node must be
# in APPLICATION at the end, and the clock precision must stay that of the
# first hour (simulated times beyond 2^34 us once made every wait end just
# before its macrotick and the nodes restarted about a million times).
#
# Prints the run's figures and `day run: N s simulated, R restarts, F falls,
# precision P us (W s wall)`; exits 1 when any check fails.
#
# Usage: bench/day-run.sh [BUILD_DIR]   (default: build)
# Environment: DAY_SECONDS (86400), DAY_DRIFTS (a file of drifts, one a
# line, instead of demo/clkdrift.txt).
set -eu
. "$(dirname "$0")/batch-lib.sh"
seconds=${DAY_SECONDS:-86400}
dir=$work/day
mkdir -p "$dir"
cp "$root/demo/tolvaneconf.txt" "$dir/"
cp "${DAY_DRIFTS:-$root/demo/clkdrift.txt}" "$dir/clkdrift.txt"
(cd "$dir" && "$forge" > /dev/null)
nodes=$(awk '$1 == "node_count" { print $2 }' "$dir/tolvaneconf.txt")

started=$(date +%s)
status=0
(cd "$dir" && $pin "$batch" --time "$seconds" --faults off --no-progress --measurements --json day.json \
    > day.txt 2> day.err) || status=$?
wall=$(( $(date +%s) - started ))
cat "$dir/day.txt"
[ "$status" -eq 0 ] || { echo "day run: tolvane-batch exit status $status: $(head -n 1 "$dir/day.err")"; exit 1; }

python3 - "$dir/day.json" "$nodes" "$seconds" "$wall" <<'EOF'
import json, sys
run = json.load(open(sys.argv[1]))
nodes, seconds, wall = int(sys.argv[2]), sys.argv[3], sys.argv[4]
m = run["measurements"]
restarts = sum(n["host_restarts"] for n in run["nodes"])
falls = sum(n["falls"] for n in m["nodes"])
precision = m["clock_precision"]["precision_us"]
fp = run["results"]["fp_count"]
print("day run: %s s simulated, %d restarts, %d falls (FP %d), precision %.3f us at %.1f s (%s s wall)"
      % (seconds, restarts, falls, fp, precision, m["clock_precision"]["worst_time_us"] / 1e6, wall))
bad = []
if restarts or falls or fp:
    bad.append("a fault-free run restarted its nodes")
if run["never_reached_application"]:
    bad.append("nodes never reached APPLICATION")
if precision > 1.0:
    bad.append("the clock precision grew beyond 1 us")
for reason in bad:
    print("day run: FAILED: " + reason)
sys.exit(1 if bad else 0)
EOF
grep -c '^CONT[0-9][0-9]  APPLICATION ' "$dir/day.txt" | {
    read -r in_application
    [ "$in_application" -eq "$nodes" ] || { echo "day run: FAILED: $in_application of $nodes nodes in APPLICATION at the end"; exit 1; }
}
