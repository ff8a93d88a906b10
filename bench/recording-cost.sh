#!/bin/sh
# What the waveform and the measurements cost tolvane-batch, side by side:
# the 4-node and the 64-node cluster with the window's default faults, run
# without recording, with --measurements, with --vcd and with both, in turn
# (RECORD_REPS rounds, the median wall time of each kept). With a second
# build folder (one built without the recorder, e.g. from the commit before
# it) its tolvane-batch runs in the same rounds as "baseline", so the cost
# of the switched-off hook shows too. Prints wall seconds, the ratio to
# "off" and kernel steps per second; every variant must give the same
# fingerprint as "off" (the script fails otherwise).
#
# Usage: bench/recording-cost.sh [BUILD_DIR] [BASELINE_BUILD_DIR]
# Environment: RECORD_REPS (5), RECORD_TIME_4 / RECORD_TIME_64 simulated
# seconds (20 / 3).
set -eu
. "$(dirname "$0")/batch-lib.sh"
baseline=${2:-}
[ -z "$baseline" ] || [ -x "$baseline/batch/tolvane-batch" ] || { echo "recording-cost: $baseline/batch/tolvane-batch is missing" >&2; exit 2; }
reps=${RECORD_REPS:-5}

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
            (cd "$dir" && "$program" --time "$seconds" --no-progress --json "$v.json" $extra > /dev/null)
            echo "$v $(json_text wall_seconds "$dir/$v.json") $(json_text steps "$dir/$v.json")" >> "$dir/times"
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
    echo "$nodes nodes, $seconds simulated s, median of $reps (VCD $vcd_bytes bytes):"
    for v in $variants; do
        awk -v v="$v" '$1 == v { print $2, $3 }' "$dir/times" | sort -n | awk -v v="$v" -v n="$reps" '
            { wall[NR] = $1; steps = $2 }
            END { m = wall[int((n + 1) / 2)]; printf "%s %.4f %.0f\n", v, m, steps }' >> "$dir/medians"
    done
    off=$(awk '$1 == "off" { print $2 }' "$dir/medians")
    awk -v off="$off" '{ printf "  %-13s %8.3f s wall  %6.3f x off  %.3g steps/s\n", $1, $2, $2 / off, $3 / $2 }' "$dir/medians"
}

measure 4 "${RECORD_TIME_4:-20}"
measure 64 "${RECORD_TIME_64:-3}"
exit $status
