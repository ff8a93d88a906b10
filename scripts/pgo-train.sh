#!/bin/sh
# The training runs of the profile-guided build (cmake/TolvaneProfile.cmake):
# the instrumented tolvane-batch of TRAIN_BUILD runs the clusters on which the
# program spends its time — the bench's four- and 64-node clusters with the
# window's default faults, and the demo cluster with its drifting clocks,
# with the waveform, the measurements, a scenario and the observation log —
# and the program's exits leave their counts in PROFILE_DIR. The profile
# steers only how the code is laid out and inlined: a run of the optimised
# program gives the same results whatever the training ran.
#
# Usage: scripts/pgo-train.sh TRAIN_BUILD PROFILE_DIR STAMP
# Writes STAMP (the build's mark that the profile is complete) last, so an
# interrupted training leaves no stamp and runs again.
set -eu
export LC_ALL=C
[ $# -eq 3 ] || { echo "usage: $0 TRAIN_BUILD PROFILE_DIR STAMP" >&2; exit 2; }
# The bench's clusters (make_cluster), the programs of TRAIN_BUILD ($batch,
# $forge) and a temporary folder ($work).
. "$(dirname "$0")/../bench/batch-lib.sh" "$1"
profile=$2
stamp=$3

rm -f "$stamp"
mkdir -p "$profile"
# Counts of an earlier training would add to these.
find "$profile" -name '*.gcda' -type f -delete

# run DIR SECONDS [OPTION...]: one headless run.
run() {
    dir=$1 seconds=$2
    shift 2
    (cd "$dir" && "$batch" --time "$seconds" --no-progress --json run.json "$@" > /dev/null) || {
        echo "pgo-train.sh: the training run in $dir failed" >&2
        exit 1
    }
}

make_cluster "$work/n4" 4
make_cluster "$work/n64" 64
mkdir -p "$work/demo"
cp "$root/demo/tolvaneconf.txt" "$root/demo/clkdrift.txt" "$work/demo/"
(cd "$work/demo" && "$forge" > /dev/null)

cat > "$work/demo/scenario.txt" <<'EOF'
at 200 ms off 2
at 300 ms on 2
at 400 ms drift 1 0.00005
at 500 ms flip 0 230 3
at 600 ms crc 0 5
at 700 ms burst
EOF

run "$work/n4" 6
run "$work/n64" 1
run "$work/demo" 3 --measurements --vcd "$work/demo/run.vcd"
run "$work/demo" 1 --scenario scenario.txt --observe "$work/demo/observed.txt"

touch "$stamp"
