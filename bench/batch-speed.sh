#!/bin/sh
# Speed of tolvane-batch with the window's default faults on the default
# four-node cluster and on the 64-node cluster (medlforge n64), as multiples
# of real time (simulated seconds per wall-clock second, the cluster's
# assembly included), with kernel steps per second: the medians of SPEED_RUNS
# runs per cluster, the two clusters alternating.
#
# Given a base build as well, every run of the build is followed by the same
# run of the base build (on clusters that the base's own medlforge wrote),
# and the verdict is the ratio of the two medians (the
# build's speed over the base's), which a busy machine slows alike, never an
# absolute speed: a ratio below its goal (SPEED_GOAL_4, SPEED_GOAL_64; 1.0:
# not slower than the base) makes the exit status 1. The two builds must
# follow the same trajectory there (the same fingerprint and step count),
# unless SPEED_OTHER_TRAJECTORY=1 says that a model change lies between them
# (the differing fingerprints are then only reported). Without a base build
# the speeds are only reported.
# The last line reads
#   tolvane-batch speed: 4 nodes A× real time, 64 nodes B× real time
# or, against a base build,
#   tolvane-batch speed-up against BASE: 4 nodes R×, 64 nodes R×
#
# Usage: bench/batch-speed.sh [BUILD_DIR [BASE_BUILD_DIR]]   (default: build;
# Release or RelWithDebInfo)
# Environment: SPEED_TIME_4 / SPEED_TIME_64 simulated seconds per run (30 / 5),
# SPEED_RUNS runs per cluster and build (7, at least 5), SPEED_CPU a processor
# to pin every run to with taskset (default: none), SPEED_BASE_NAME the name
# the last line gives the base (default: its folder).
set -eu
export LC_ALL=C
. "$(dirname "$0")/batch-lib.sh"

runs=${SPEED_RUNS:-7}
[ "$runs" -ge 5 ] || { echo "batch-speed.sh: SPEED_RUNS must be at least 5" >&2; exit 2; }
base_batch=""
if [ $# -ge 2 ]; then
    case $2 in /*) base_dir=$2 ;; *) base_dir=$(pwd)/$2 ;; esac
    base_batch=$base_dir/batch/tolvane-batch
    base_forge=$base_dir/tools/medlforge/medlforge
    for program in "$base_batch" "$base_forge"; do
        [ -x "$program" ] || { echo "batch-speed.sh: $program is missing (build it first)" >&2; exit 2; }
    done
    # The base reads the MEDL files its own medlforge writes (their format
    # may have changed in between).
    forge_of_build=$forge
    forge=$base_forge
    make_cluster "$work/base/n4" 4
    make_cluster "$work/base/n64" 64
    forge=$forge_of_build
fi

# one PROGRAM NODES SECONDS FILE [FOLDER]: one run in the cluster folder
# FOLDER/nNODES (default: $work); appends "speed steps_per_s" to FILE (steps
# per second whole: `median` sorts with -n, which reads no exponent) and sets
# $print to "fingerprint steps".
one() {
    dir=${5:-$work}/n$2
    rm -f "$dir/run.json"
    # shellcheck disable=SC2086
    (cd "$dir" && $pin "$1" --time "$3" --no-progress --json run.json > /dev/null) || {
        echo "batch-speed.sh: $1 failed on $2 nodes" >&2
        exit 2
    }
    sim=$(json_number sim_time_us "$dir/run.json")
    wall=$(json_number wall_seconds "$dir/run.json")
    steps=$(json_number steps "$dir/run.json")
    awk -v sim="$sim" -v wall="$wall" -v steps="$steps" \
        'BEGIN { printf "%.4f %.0f\n", sim / 1e6 / wall, steps / wall }' >> "$4"
    print="$(sed -n 's/^ *"fingerprint": "\([0-9a-f]*\)".*/\1/p' "$dir/run.json") $steps"
}

status=0
# run NODES SECONDS: the build's run, then the base's.
run() {
    one "$batch" "$1" "$2" "$work/n$1.runs"
    [ -n "$base_batch" ] || return 0
    build_print=$print
    one "$base_batch" "$1" "$2" "$work/n$1.base" "$work/base"
    if [ "$build_print" != "$print" ] && [ -z "$(cat "$work/n$1.note" 2>/dev/null)" ]; then
        echo "$1 nodes: another trajectory (fingerprint, steps): build $build_print, base $print" > "$work/n$1.note"
        [ "${SPEED_OTHER_TRAJECTORY:-0}" = 1 ] || status=1
    fi
}

# stats FILE: sets $speed, $rate and $spread from the runs in FILE.
stats() {
    speed=$(cut -d' ' -f1 "$1" | median)
    rate=$(cut -d' ' -f2 "$1" | median)
    spread=$(cut -d' ' -f1 "$1" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f .. %.2f", lo, hi }')
}

# report NODES GOAL: prints the cluster's lines; sets $speed to the build's
# median and $ratio to its ratio to the base's.
report() {
    stats "$work/n$1.runs"
    printf '%2d nodes: %8.2f x real time (median of %d, %s), %.3g kernel steps/s\n' "$1" "$speed" "$runs" "$spread" "$rate"
    [ -n "$base_batch" ] || return 0
    build_speed=$speed
    stats "$work/n$1.base"
    printf '    base: %8.2f x real time (median of %d, %s), %.3g kernel steps/s\n' "$speed" "$runs" "$spread" "$rate"
    cat "$work/n$1.note" 2>/dev/null || true
    ratio=$(awk -v a="$build_speed" -v b="$speed" 'BEGIN { printf "%.2f", a / b }')
    verdict=$(awk -v r="$ratio" -v goal="$2" 'BEGIN { print (r >= goal ? "" : "  BELOW GOAL") }')
    printf '    speed-up %s x (goal %s x)%s\n' "$ratio" "$2" "$verdict"
    [ -z "$verdict" ] || status=1
    speed=$build_speed
}

alternate_runs
report 4 "${SPEED_GOAL_4:-1.0}"
speed4=$speed ratio4=${ratio:-}
report 64 "${SPEED_GOAL_64:-1.0}"
if [ -n "$base_batch" ]; then
    printf 'tolvane-batch speed-up against %s: 4 nodes %s×, 64 nodes %s×\n' \
        "${SPEED_BASE_NAME:-$(basename "$base_dir")}" "$ratio4" "$ratio"
else
    printf 'tolvane-batch speed: 4 nodes %.1f× real time, 64 nodes %.2f× real time\n' "$speed4" "$speed"
fi
exit $status
