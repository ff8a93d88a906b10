# Shared by the bench's scripts that run tolvane-batch, by
# scripts/schedule-sweep.sh and by scripts/pgo-train.sh (sourced, not run). Sets `build`, `batch`, `forge` and `work` (a temporary
# directory removed at exit) from the first argument, the build directory
# (default: build), and `pin` (taskset -c SPEED_CPU when SPEED_CPU is set).
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
batch=$build/batch/tolvane-batch
forge=$build/tools/medlforge/medlforge
for program in "$batch" "$forge"; do
    [ -x "$program" ] || { echo "$(basename "$0"): $program is missing (build it first)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_cluster DIR NODES: tolvaneconf.txt (data size 4), a clkdrift.txt of
# zeros and medlforge's files for NODES nodes in DIR.
make_cluster() {
    mkdir -p "$1"
    printf 'node_count %s\ndata_size 4\n' "$2" > "$1/tolvaneconf.txt"
    : > "$1/clkdrift.txt"
    i=0
    while [ "$i" -lt "$2" ]; do echo 0 >> "$1/clkdrift.txt"; i=$((i + 1)); done
    (cd "$1" && "$forge" "n$2" > /dev/null)
}

pin=""
if [ -n "${SPEED_CPU:-}" ]; then pin="taskset -c $SPEED_CPU"; fi

# json_number NAME FILE: the number of member NAME in tolvane-batch's JSON.
json_number() { sed -n "s/^ *\"$1\": \([0-9.e+-]*\),\{0,1\}\$/\1/p" "$2" | head -n 1; }

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Makes a 4- and a 64-node cluster in $work and calls the script's
# `run NODES SECONDS` for each in turn, $runs times (SPEED_TIME_4 and
# SPEED_TIME_64 simulated seconds, default 30 and 5).
alternate_runs() {
    make_cluster "$work/n4" 4
    make_cluster "$work/n64" 64
    local i=0
    while [ "$i" -lt "$runs" ]; do
        run 4 "${SPEED_TIME_4:-30}"
        run 64 "${SPEED_TIME_64:-5}"
        i=$((i + 1))
    done
}
