#!/usr/bin/env bash
# The README's run command after the build (make run): fills demo/ with the
# MEDL files for its tolvaneconf.txt (written by medlforge) and starts the
# simulator there. Without a display it says so and runs the same demo with
# tolvane-batch for 10 simulated seconds instead.
#   scripts/run-demo.sh [BUILD_FOLDER]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
demo="$root/demo"
medlforge="$build/tools/medlforge/medlforge"
tolvane="$build/app/window/tolvane"
batch="$build/batch/tolvane-batch"

for file in tolvaneconf.txt clkdrift.txt; do
  if [ ! -f "$demo/$file" ]; then
    echo "run: $demo/$file is missing (it belongs to the repository)" >&2
    exit 1
  fi
done
if [ ! -x "$medlforge" ]; then
  echo "run: $medlforge is not built" >&2
  exit 1
fi

cd "$demo"
rm -f medl[0-9][0-9].txt
"$medlforge"
nodes=$(ls medl[0-9][0-9].txt 2>/dev/null | wc -l)
if [ "$nodes" -eq 0 ]; then
  echo "run: medlforge wrote no MEDL files into $demo" >&2
  exit 1
fi
echo "run: demo/ holds tolvaneconf.txt, clkdrift.txt and $nodes MEDL files"

headless() {
  echo "run: $1: running the same demo headless with tolvane-batch for 10 simulated seconds"
  if [ ! -x "$batch" ]; then
    echo "run: $batch is not built" >&2
    exit 1
  fi
  rm -f "${log:-}"
  exec "$batch" --time 10
}

if [ ! -x "$tolvane" ]; then
  headless "the window (tolvane) is not built here"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"
fi

echo "run: starting tolvane in $demo"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$tolvane" 2> >(tee "$log" >&2) || status=$?
if [ "$status" -ne 0 ] && grep -qiE "could not connect to display|could not load the qt platform plugin" "$log"; then
  headless "the display cannot be opened"
fi
exit "$status"
