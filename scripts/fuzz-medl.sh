#!/usr/bin/env bash
# Fuzzes the MEDL reader for ${FUZZ_SECONDS:-60} seconds with libFuzzer
# (clang 14, AddressSanitizer, UndefinedBehaviorSanitizer, leak checking).
# The seed corpus is what medlforge writes for the defaults, for 64 nodes
# and for a few other parameter sets. Exits non-zero on any finding.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DTOLVANE_FUZZ=ON -DTOLVANE_SANITIZE=address,undefined -DTOLVANE_WITH_GUI=OFF >/dev/null
cmake --build "$build" --target medl_fuzz medlforge

work=$build/medl-fuzz
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
n=0
for options in "" "n64" "n2 d2" "n16 d16 l1" "n8 i60 g2"; do
  dir=$work/forge-$n
  mkdir -p "$dir"
  # shellcheck disable=SC2086
  (cd "$dir" && "$build/tools/medlforge/medlforge" $options >/dev/null 2>&1)
  for f in "$dir"/medl*.txt; do
    [ -e "$f" ] && cp "$f" "$work/seeds/forge$n-$(basename "$f")"
  done
  n=$((n + 1))
done
echo "fuzz-medl: $(ls "$work/seeds" | wc -l) seed files, $seconds s"

status=0
"$build/ttpc/medl_fuzz" "$work/corpus" "$work/seeds" \
  -max_total_time="$seconds" -print_final_stats=1 -detect_leaks=1 \
  -artifact_prefix="$work/artifacts/" 2>"$work/fuzz.log" || status=$?
grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$work/fuzz.log" || true
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
  tail -n 60 "$work/fuzz.log" >&2
  echo "fuzz-medl: FINDING (exit $status), artifacts in $work/artifacts" >&2
  exit 1
fi
echo "fuzz-medl: no findings"
