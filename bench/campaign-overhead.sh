#!/bin/sh
# The campaign's cost per run beyond tolvane-batch's own process: a campaign
# of OVERHEAD_RUNS runs of --time 0 at one job, made by this tree's
# tools/campaign and by BASE's (default main), against the same count of bare
# `tolvane-batch --json` processes in a prepared folder. The three alternate
# OVERHEAD_ROUNDS times; the medians are reported. The last line reads
#   campaign overhead per run: base A ms, this tree B ms (B/A)
#
# Usage: bench/campaign-overhead.sh [BUILD_DIR [BASE]]   (default: build main)
set -eu
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
base=${2:-main}
runs=${OVERHEAD_RUNS:-100}
rounds=${OVERHEAD_ROUNDS:-5}
batch=$build/batch/tolvane-batch
medlforge=$build/tools/medlforge/medlforge
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

mkdir "$work/base" "$work/bare"
git -C "$root" archive "$base" tools/campaign | tar -x -C "$work/base"
printf 'name = "overhead"\nreplicas = %s\n[fixed]\ntime = 0\n' "$runs" > "$work/overhead.toml"
(cd "$work/bare" && printf 'node_count 4\ndata_size 4\n' > tolvaneconf.txt && printf '0\n0\n0\n0\n' > clkdrift.txt &&
 "$medlforge" > /dev/null)

now() { date +%s.%N; }
campaign() {  # TOOL: "start end" of the whole campaign
    rm -f "$work/overhead.sqlite"
    start=$(now)
    TMPDIR=$work /usr/bin/python3 "$1" run "$work/overhead.toml" --db "$work/overhead.sqlite" --jobs 1 \
        --batch "$batch" --medlforge "$medlforge" --no-progress 2> /dev/null
    echo "$start $(now)"
}
bare() {
    start=$(now)
    i=0
    while [ $i -lt "$runs" ]; do
        (cd "$work/bare" && "$batch" --time 0 --no-progress --json run.json > /dev/null)
        i=$((i + 1))
    done
    echo "$start $(now)"
}
: > "$work/times"
r=0
while [ $r -lt "$rounds" ]; do
    echo "base $(campaign "$work/base/tools/campaign/tolvane-campaign")" >> "$work/times"
    echo "tree $(campaign "$root/tools/campaign/tolvane-campaign")" >> "$work/times"
    echo "bare $(bare)" >> "$work/times"
    r=$((r + 1))
done
/usr/bin/python3 - "$work/times" "$runs" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    kind, start, end = line.split()
    times.setdefault(kind, []).append(float(end) - float(start))
runs = int(sys.argv[2])
median = {k: statistics.median(v) / runs * 1000 for k, v in times.items()}
print(f"per run: bare tolvane-batch {median['bare']:.1f} ms, campaign {median['base']:.1f} ms (base), "
      f"{median['tree']:.1f} ms (this tree)")
over = {k: median[k] - median["bare"] for k in ("base", "tree")}
print(f"campaign overhead per run: base {over['base']:.1f} ms, this tree {over['tree']:.1f} ms "
      f"({over['tree'] / over['base']:.2f})")
PY
