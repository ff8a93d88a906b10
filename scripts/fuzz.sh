#!/usr/bin/env bash
# Fuzzes every reader with libFuzzer (clang 14, AddressSanitizer,
# UndefinedBehaviorSanitizer, leak checking), one target after the other:
#   medl    the MEDL reader and its usability check (ttpc/fuzz)
#   config  the configuration and drift file readers (app/fuzz)
#   scenario the scenario reader (app/fuzz, corpus app/fuzz/scenario-corpus)
#   forge   medlforge's configuration file and command line (tools/medlforge/fuzz)
# Each runs FUZZ_SECONDS (default 60) on FUZZ_JOBS processes (default: all
# cores) from its seed corpus in the repository (<folder>/fuzz/corpus, read
# only; new inputs go to build-fuzz/fuzz-<name>/), with inputs of at most
# 4096 bytes. Prints every target's executions and executions per second and
# the total; exits non-zero on any finding (artifacts in
# build-fuzz/fuzz-<name>/artifacts). FUZZ_TARGETS="medl config" runs some.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
targets=${FUZZ_TARGETS:-medl config scenario forge}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DTOLVANE_FUZZ=ON -DTOLVANE_SANITIZE=address,undefined -DTOLVANE_WITH_GUI=OFF -DTOLVANE_WERROR=ON >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$jobs}" --target medl_fuzz config_fuzz scenario_fuzz forge_fuzz

binary() {
  case $1 in
    medl) echo "$build/ttpc/medl_fuzz" ;;
    config) echo "$build/app/config_fuzz" ;;
    scenario) echo "$build/app/scenario_fuzz" ;;
    forge) echo "$build/tools/medlforge/forge_fuzz" ;;
  esac
}
corpus() {
  case $1 in
    medl) echo "$root/ttpc/fuzz/corpus" ;;
    config) echo "$root/app/fuzz/corpus" ;;
    scenario) echo "$root/app/fuzz/scenario-corpus" ;;
    forge) echo "$root/tools/medlforge/fuzz/corpus" ;;
  esac
}

total=0
failed=0
for name in $targets; do
  work=$build/fuzz-$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  status=0
  # Fork mode: `jobs` processes share the corpus; the last status line
  # holds the executions of all of them.
  (cd "$work" && "$(binary "$name")" "$work/corpus" "$(corpus "$name")" \
    -fork="$jobs" -max_total_time="$seconds" -max_len=4096 -detect_leaks=1 \
    -artifact_prefix="$work/artifacts/" 2>"$work/fuzz.log") || status=$?
  last=$(grep -E '^#[0-9]+:' "$work/fuzz.log" | tail -n 1 || true)
  execs=$(printf '%s\n' "$last" | sed -n 's/^#\([0-9]*\):.*/\1/p')
  # The status line's exec/s is one process's; the rate in all is counted.
  per_process=$(printf '%s\n' "$last" | sed -n 's/.* exec\/s \([0-9]*\).*/\1/p')
  echo "fuzz $name: ${execs:-0} executions, $(( ${execs:-0} / seconds )) per second" \
    "($jobs processes, about ${per_process:-0} per second each), $seconds s"
  total=$((total + ${execs:-0}))
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
    tail -n 60 "$work/fuzz.log" >&2
    echo "fuzz $name: FINDING (exit $status), artifacts in $work/artifacts" >&2
    failed=1
  fi
done
echo "fuzz: $total executions in all"
[ "$failed" -eq 0 ] || exit 1
echo "fuzz: no findings"
