#!/bin/sh
# Two builds must run the same trajectory: runs tolvane-batch of BUILD_A and
# of BUILD_B on a table of clusters and settings (node counts, schedule
# variants, fault effects and areas, targets, drifts, data sizes, faults off)
# and compares the fingerprint, the step count and the fault counters of
# each. Prints a line per case and exits 1 when any differs or fails. Meant for
# changes that should only be faster (another compiler, link-time
# optimisation, a reworked inner loop).
#
# Usage: bench/same-trajectory.sh BUILD_A BUILD_B
# Environment: SAME_TIME simulated seconds per case (2).
set -eu
export LC_ALL=C
[ $# -eq 2 ] || { echo "usage: $0 BUILD_A BUILD_B" >&2; exit 2; }
. "$(dirname "$0")/batch-lib.sh" "$1"
batch_a=$batch
case $2 in /*) batch_b=$2 ;; *) batch_b=$(pwd)/$2 ;; esac
batch_b=$batch_b/batch/tolvane-batch
[ -x "$batch_b" ] || { echo "$(basename "$0"): $batch_b is missing (build it first)" >&2; exit 2; }
seconds=${SAME_TIME:-2}

# cluster NAME NODES DATA_SIZE DRIFT MEDLFORGE_ARGS...: a cluster in $work/NAME.
cluster() {
    dir=$work/$1 nodes=$2 size=$3 drift=$4
    shift 4
    mkdir -p "$dir"
    printf 'node_count %s\ndata_size %s\n' "$nodes" "$size" > "$dir/tolvaneconf.txt"
    : > "$dir/clkdrift.txt"
    i=0
    while [ "$i" -lt "$nodes" ]; do
        # every other node runs fast or slow by DRIFT
        if [ $((i % 2)) -eq 0 ]; then echo "$drift"; else echo "-$drift"; fi >> "$dir/clkdrift.txt"
        i=$((i + 1))
    done
    (cd "$dir" && "$forge" "n$nodes" "$@" > /dev/null)
}

# summary BATCH DIR OPTIONS...: fingerprint, steps and counters of one run;
# "FAILED (exit N)" when the run does not complete.
summary() {
    program=$1 dir=$2
    shift 2
    rm -f "$dir/out.json"
    code=0
    (cd "$dir" && "$program" --time "$seconds" --no-progress --json out.json "$@" > /dev/null) || code=$?
    if [ "$code" -ne 0 ] || [ ! -s "$dir/out.json" ]; then
        echo "FAILED (exit $code)"
        return
    fi
    for name in fingerprint steps injections fall_count no_fall_count reint_count; do
        sed -n "s/^ *\"$name\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/$name=\1/p" "$dir/out.json" | head -n 1
    done | tr '\n' ' '
}

status=0
# check NAME CLUSTER OPTIONS...
check() {
    name=$1 dir=$work/$2
    shift 2
    a=$(summary "$batch_a" "$dir" "$@")
    b=$(summary "$batch_b" "$dir" "$@")
    if [ "$a" = "$b" ] && [ "${a#FAILED}" = "$a" ]; then
        printf '%-22s same  %s\n' "$name" "$a"
    else
        verdict=DIFFERS
        case "$a$b" in *FAILED*) verdict=FAILED ;; esac
        printf '%-22s %s\n  %s\n  %s\n' "$name" "$verdict" "$a" "$b"
        status=1
    fi
}

cluster n4 4 4 0
cluster n3 3 4 0
cluster n6l0 6 4 0 l0
cluster n16 16 8 0
cluster n64 64 4 0
cluster n4drift 4 16 0.0001
cluster n8d4 8 4 0.00002 d4 r4

check "4 nodes" n4
check "4 nodes faults off" n4 --faults off
check "4 nodes set" n4 --effect set
check "4 nodes clear" n4 --effect clear
check "4 nodes registers" n4 --areas status,control,message,registers
check "4 nodes target 2" n4 --target 2 --burst-length 3 --burst-size 1000
check "4 nodes seed 7" n4 --seed 7 --period 1 --deviance 0
check "3 nodes" n3
check "6 nodes l0" n6l0
check "16 nodes data 8" n16 --areas registers
check "64 nodes" n64
check "64 nodes target 63" n64 --target 63 --effect set
check "4 nodes drifting" n4drift
check "8 nodes d4 r4" n8d4
exit $status
