#!/bin/sh
# What the waveform and the measurements cost tolvane-batch, side by side:
# the 4-node and the 64-node cluster with the window's default faults, run
# without recording, with --measurements, with --vcd and with both, in turn
# (RECORD_REPS rounds; the least CPU time of each is kept, the figure that a
# busy machine disturbs least, and the median wall time). With a second
# build folder (one built without the recorder, e.g. from the commit before
# it) its tolvane-batch runs in the same rounds as "baseline", so the cost
# of the switched-off hook shows too. Prints wall seconds, the ratio to
# "off" and kernel steps per CPU second; every variant must give the same
# fingerprint as "off" (the script fails otherwise).
#
# Usage: bench/recording-cost.sh [BUILD_DIR] [BASELINE_BUILD_DIR]
# Environment: RECORD_REPS (7), RECORD_TIME_4 / RECORD_TIME_64 simulated
# seconds (40 / 5), SPEED_CPU a processor every run is pinned to (taskset).
set -eu
. "$(dirname "$0")/batch-lib.sh"
baseline=${2:-}
[ -z "$baseline" ] || [ -x "$baseline/batch/tolvane-batch" ] || { echo "recording-cost: $baseline/batch/tolvane-batch is missing" >&2; exit 2; }
reps=${RECORD_REPS:-7}

json_text() { sed -n "s/^ *\"$1\": \"\{0,1\}\([0-9a-f.e+-]*\)\"\{0,1\},\{0,1\}\$/\1/p" "$2" | head -n 1; }

status=0
measure() {
    nodes=$1 seconds=$2
    dir=$work/n$nodes
    make_cluster "$dir" "$nodes"
    variants="off measurements vcd both"
    [ -z "$baseline" ] || variants="baseline $variants"
    : > "$dir/times"
    r=0
    while [ "$r" -lt "$reps" ]; do
        for v in $variants; do
            program=$batch
            case $v in
                baseline) program=$baseline/batch/tolvane-batch; extra="" ;;
                off) extra="" ;;
                measurements) extra="--measurements" ;;
                vcd) extra="--vcd $dir/run.vcd" ;;
                both) extra="--measurements --vcd $dir/run.vcd" ;;
            esac
            # shellcheck disable=SC2086
            (cd "$dir" && /usr/bin/time -f "%U %S" -o "$dir/cpu" $pin "$program" --time "$seconds" --no-progress \
                --json "$v.json" $extra > /dev/null)
            cpu=$(awk '{ print $1 + $2 }' "$dir/cpu")
            echo "$v $cpu $(json_text wall_seconds "$dir/$v.json") $(json_text steps "$dir/$v.json")" >> "$dir/times"
            [ "$v" != vcd ] || vcd_bytes=$(wc -c < "$dir/run.vcd")
            rm -f "$dir/run.vcd"
        done
        r=$((r + 1))
    done
    reference=$(json_text fingerprint "$dir/off.json")
    for v in $variants; do
        if [ "$(json_text fingerprint "$dir/$v.json")" != "$reference" ]; then
            echo "$nodes nodes: $v gives another fingerprint" >&2
            status=1
        fi
    done
    echo "$nodes nodes, $seconds simulated s, $reps rounds (VCD $vcd_bytes bytes):"
    for v in $variants; do
        cpu=$(awk -v v="$v" '$1 == v { print $2 }' "$dir/times" | sort -n | head -n 1)
        wall=$(awk -v v="$v" '$1 == v { print $3 }' "$dir/times" | sort -n | awk -v n="$reps" '{ w[NR] = $1 } END { print w[int((n + 1) / 2)] }')
        steps=$(awk -v v="$v" '$1 == v { print $4 }' "$dir/times" | head -n 1)
        echo "$v $cpu $wall $steps" >> "$dir/results"
    done
    off=$(awk '$1 == "off" { print $2 }' "$dir/results")
    awk -v off="$off" '{ printf "  %-13s %7.2f s CPU (least)  %6.3f x off  %7.3f s wall (median)  %.3g steps/CPU s\n",
                         $1, $2, $2 / off, $3, $4 / $2 }' "$dir/results"
}

measure 4 "${RECORD_TIME_4:-40}"
measure 64 "${RECORD_TIME_64:-5}"
exit $status
