#!/usr/bin/env bash
# The README's waveform picture: the demo cluster's first 12 simulated
# milliseconds (start-up, cold start, integration, the first bursts of the
# fault injector) from tolvane-batch --vcd, shown by GTKWave on a private
# X server (Xvfb with openbox) and taken with ImageMagick's `import`.
#   scripts/gtkwave-shot.sh [BUILD_FOLDER] [PNG]   (build, docs/images/gtkwave-demo.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
png=${2:-$root/docs/images/gtkwave-demo.png}
case "$png" in /*) ;; *) png="$PWD/$png" ;; esac
batch="$build/batch/tolvane-batch"
forge="$build/tools/medlforge/medlforge"
for program in "$batch" "$forge" /usr/bin/gtkwave /usr/bin/Xvfb /usr/bin/openbox /usr/bin/import /usr/bin/xdotool; do
  [ -x "$program" ] || { echo "gtkwave-shot: $program is missing" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cp "$root/demo/tolvaneconf.txt" "$root/demo/clkdrift.txt" "$work/"
(cd "$work" && "$forge" > /dev/null && "$batch" --time 0.012 --no-progress --vcd demo.vcd > /dev/null)

# Names for the state numbers (GTKWave translate filters: value, text).
cat > "$work/protocol.txt" <<'NAMES'
1 INIT
2 LISTEN
3 COLDSTART
4 STARTUP
5 APPLICATION
6 READY
7 PASSIVE
8 AWAIT
9 SELFTEST
10 FREEZE
12 DOWNLOAD
NAMES
cat > "$work/guardian.txt" <<'NAMES'
0 Init
1 Conf
2 Arm
3 St.Tim
4 Enab.
5 Dis.
6 N.Fail
NAMES

{
  echo "[dumpfile] \"$work/demo.vcd\""
  echo "[size] 1600 540"
  echo "[pos] 0 0"
  echo "[signals_width] 260"
  echo "[sst_expanded] 0"
  for node in CONT00 CONT01 CONT02 CONT03; do
    echo "@2024"
    echo "^1 $work/protocol.txt"
    echo "$node.protocol_state[3:0]"
    echo "@2024"
    echo "^2 $work/guardian.txt"
    echo "$node.bus_guardian[2:0]"
    echo "@28"
    echo "$node.membership[0:3]"
  done
  for channel in CH1 CH2; do
    echo "@28"
    echo "$channel.transmitting"
    echo "@24"
    echo "$channel.sender[5:0]"
  done
  echo "@28"
  echo "FI.burst"
  echo "FI.injection"
} > "$work/demo.gtkw"
cat > "$work/zoom.tcl" <<'TCL'
gtkwave::/Time/Zoom/Zoom_Best_Fit
TCL

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x540x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done
openbox > "$work/openbox.log" 2>&1 &
pids+=($!)
HOME=$work gtkwave --rcvar 'splash_disable on' --rcvar 'hier_max_level 2' -S "$work/zoom.tcl" -a "$work/demo.gtkw" "$work/demo.vcd" \
  > "$work/gtkwave.log" 2>&1 &
pids+=($!)
window=$(xdotool search --sync --onlyvisible --name 'GTKWave' | head -n 1)
xdotool windowsize "$window" 1600 540 windowmove "$window" 0 0
sleep 3
mkdir -p "$(dirname "$png")"
import -window root "$png"
echo "gtkwave-shot: wrote $png"
