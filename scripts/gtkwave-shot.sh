#!/usr/bin/env bash
# The guide's waveform picture: the demo cluster with its default faults
# (seed 111), CONT00 falling by clique_error at 37.56 ms. A flipped C-state
# membership flag (FI.field membership[14], the marker) makes every frame
# CONT00 receives fail its check (CRC error, 4, on both channels); at its
# own slot clique avoidance fails: clique_error, FREEZE, a restart and a
# fall of the host. Taken from tolvane-batch --vcd, shown by GTKWave with
# the translate filters of share/gtkwave/ on a private X server (Xvfb on a
# display it picks itself, with openbox), grabbed with ImageMagick's `import`.
#   scripts/gtkwave-shot.sh [BUILD_FOLDER] [PNG]   (build, docs/images/gtkwave-clique.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
png=${2:-$root/docs/images/gtkwave-clique.png}
case "$png" in /*) ;; *) png="$PWD/$png" ;; esac
batch="$build/batch/tolvane-batch"
forge="$build/tools/medlforge/medlforge"
for program in "$batch" "$forge" /usr/bin/gtkwave /usr/bin/Xvfb /usr/bin/openbox /usr/bin/import /usr/bin/xdotool /usr/bin/xdpyinfo; do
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
(cd "$work" && "$forge" > /dev/null && "$batch" --time 0.04 --no-progress --vcd demo.vcd > /dev/null)

filters=$root/share/gtkwave
{
  echo "[dumpfile] \"$work/demo.vcd\""
  echo "[timestart] 36950000"
  echo "[size] 1600 640"
  echo "[pos] 0 0"
  echo "*-18.000000 37118032 -1"
  echo "[signals_width] 370"
  echo "[sst_expanded] 0"
  state() { echo "@2024"; echo "^$2 $filters/$3.txt"; echo "+{$1} $4"; }
  plain() { echo "$2"; echo "+{$1} $3"; }
  state "CONT00 internal_state" 1 protocol_state "CONT00.internal_state[3:0]"
  state "CONT00 protocol_state (CNI)" 1 protocol_state "CONT00.protocol_state[3:0]"
  state "CONT00 host_state" 2 host_state "CONT00.host_state[2:0]"
  plain "CONT00 restart" "@28" "CONT00.restart"
  echo "[color] 1"; plain "CONT00 fall" "@28" "CONT00.fall"
  plain "CONT00 clique_error" "@28" "CONT00.clique_error"; echo "[color] 0"
  plain "CONT00 membership" "@28" "CONT00.membership[0:3]"
  for channel in CH1 CH2; do
    state "$channel outcome_CONT00" 4 verdict "$channel.outcome_CONT00[3:0]"
    plain "$channel verdict_CONT00" "@28" "$channel.verdict_CONT00"
  done
  state "CH1 outcome_CONT01" 4 verdict "CH1.outcome_CONT01[3:0]"
  state "CONT01 internal_state" 1 protocol_state "CONT01.internal_state[3:0]"
  plain "FI injection" "@28" "FI.injection"
  plain "FI field" "@820" "FI.field"
} > "$work/clique.gtkw"
cat > "$work/zoom.tcl" <<'TCL'
gtkwave::setZoomRangeTimes 36950000 37900000
TCL

# -displayfd: Xvfb takes the first display number that is free and says which.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1600x640x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "gtkwave-shot: Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$work/display")
for _ in $(seq 100); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done
openbox > "$work/openbox.log" 2>&1 &
pids+=($!)
(cd "$work" && HOME=$work exec gtkwave --rcvar 'splash_disable on' -S "$work/zoom.tcl" -a "$work/clique.gtkw" "$work/demo.vcd") \
  > "$work/gtkwave.log" 2>&1 &
pids+=($!)
window=$(timeout 30 xdotool search --sync --onlyvisible --name 'GTKWave' | head -n 1) ||
  { echo "gtkwave-shot: no GTKWave window: $(cat "$work/gtkwave.log")" >&2; exit 1; }
xdotool windowsize "$window" 1600 640 windowmove "$window" 0 0
sleep 3
mkdir -p "$(dirname "$png")"
import -window root "$png"
echo "gtkwave-shot: wrote $png (display $DISPLAY)"
