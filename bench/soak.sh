#!/bin/sh
# Soak test of tolvane-batch (not a unit test): runs the 4- and the 64-node
# cluster for one simulated hour with the window's default faults and with
# every fault area on its own (and all together), and fails if
#   - the program crashes or exits with a status other than 0,
#   - an assertion fires ("Assertion failed" on stderr, or a "#ttpc.log"),
#   - the simulated time stops advancing (no progress for SOAK_STALL seconds):
#     every fault the injector can make must leave a cluster whose time goes on,
#   - the run ends short of the simulated hour,
#   - the resident memory grows over the run (the peak at the last sample
#     above the first sample by more than 10 % + 4 MiB; sampled from the
#     start, so short runs are checked too).
# The fault limit is switched off (--limit 0): the window's 100000 falls
# would end a four-node run after a few simulated minutes.
#
# Usage: bench/soak.sh [BUILD_DIR]   (default: build)
# Environment: SOAK_SECONDS simulated seconds per run (3600), SOAK_NODES
# ("4 64"), SOAK_AREAS (default status control message registers all),
# SOAK_EFFECTS (flip), SOAK_CHECK seconds between looks at the simulated
# time (10), SOAK_STALL seconds without progress that count as stopped time
# (60), SOAK_POLL seconds between memory samples (0.1).
set -eu
. "$(dirname "$0")/batch-lib.sh"
seconds=${SOAK_SECONDS:-3600}
check=${SOAK_CHECK:-10}
stall=${SOAK_STALL:-60}
poll=${SOAK_POLL:-0.1}
polls_per_check=$(awk -v c="$check" -v p="$poll" 'BEGIN { n = int(c / p); print n < 1 ? 1 : n }')

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# The simulated seconds of the last progress line ("... 12.34 / 3600.00 s ...").
progress_seconds() { tr '\r' '\n' < "$1" | sed -n 's|.*%  *\([0-9.]*\) / .*|\1|p' | tail -n 1; }
# The resident set now (VmRSS) and its peak so far (VmHWM), KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }

soak_run() { # nodes areas effect
    nodes=$1 areas=$2 effect=$3
    dir=$work/n$nodes
    name="n=$nodes areas=$areas effect=$effect"
    case $areas in default) area_option="" ;; all) area_option="--areas status,control,message,registers" ;;
                   *) area_option="--areas $areas" ;; esac
    rm -f "$dir/#ttpc.log" "$dir/run.json"
    # shellcheck disable=SC2086
    (cd "$dir" && exec "$batch" --time "$seconds" --limit 0 --effect "$effect" $area_option \
        --progress --json run.json > out.txt 2> err.txt) &
    pid=$!
    # Memory is sampled every SOAK_POLL seconds from the start, so that a
    # short run is checked too: the first sample's resident set against the
    # peak of the last one. Simulated time is looked at every SOAK_CHECK.
    first_rss="" last_rss="" last_sim="" still=0 polls=0
    while kill -0 "$pid" 2> /dev/null; do
        sleep "$poll"
        rss=$(rss_kib "$pid")
        peak=$(peak_kib "$pid")
        [ -n "$rss" ] && [ -n "$peak" ] || break
        [ -n "$first_rss" ] || first_rss=$rss
        last_rss=$peak
        polls=$((polls + 1))
        [ "$polls" -ge "$polls_per_check" ] || continue
        polls=0
        sim=$(progress_seconds "$dir/err.txt")
        if [ -n "$sim" ] && [ "$sim" = "$last_sim" ]; then
            still=$((still + check))
            if [ "$still" -ge "$stall" ]; then
                kill "$pid" 2> /dev/null || true
                fail "$name: simulated time stopped at $sim s"
                break
            fi
        else
            still=0
        fi
        last_sim=$sim
    done
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "$name: exit status $status ($(tail -c 300 "$dir/err.txt" | tr '\r' '\n' | tail -n 2))"
    if grep -q "Assertion failed" "$dir/err.txt" || [ -e "$dir/#ttpc.log" ]; then
        fail "$name: an assertion fired"
    fi
    reached=$(sed -n 's/^ *"sim_time_us": \([0-9.e+]*\),$/\1/p' "$dir/run.json" 2> /dev/null || true)
    if [ -z "$reached" ] || ! awk -v r="$reached" -v s="$seconds" 'BEGIN { exit !(r >= s * 1e6) }'; then
        fail "$name: ended at ${reached:-?} us, short of $seconds s"
    fi
    if [ -z "$first_rss" ]; then
        echo "note $name: ended within ${poll} s, before its memory could be sampled"
    elif awk -v a="$first_rss" -v b="$last_rss" 'BEGIN { exit !(b > a * 1.1 + 4096) }'; then
        fail "$name: memory grew from $first_rss KiB to a peak of $last_rss KiB"
    fi
    falls=$(sed -n 's/^ *"fall_count": \([0-9]*\),$/\1/p' "$dir/run.json" 2> /dev/null || true)
    steps=$(sed -n 's/^ *"steps": \([0-9]*\),$/\1/p' "$dir/run.json" 2> /dev/null || true)
    wall=$(sed -n 's/^ *"wall_seconds": \([0-9.e+-]*\),$/\1/p' "$dir/run.json" 2> /dev/null || true)
    echo "done $name: status $status, ${reached:-?} us, ${steps:-?} steps, ${falls:-?} falls, ${wall:-?} s wall, RSS ${first_rss:-?} -> ${last_rss:-?} KiB"
}

for nodes in ${SOAK_NODES:-4 64}; do
    make_cluster "$work/n$nodes" "$nodes"
    for areas in ${SOAK_AREAS:-default status control message registers all}; do
        for effect in ${SOAK_EFFECTS:-flip}; do soak_run "$nodes" "$areas" "$effect"; done
    done
done
if [ "$failures" -ne 0 ]; then
    echo "soak: $failures failure(s)"
    exit 1
fi
echo "soak: all runs passed"
