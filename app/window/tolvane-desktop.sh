#!/bin/sh
# Starts the window from the desktop menu. The simulator reads its files
# from the working folder, so this gives every user a folder of their own:
# ${XDG_DATA_HOME:-~/.local/share}/tolvane/work, made on first use from the
# installed demo files, with MEDL files written by medlforge. A user who
# starts tolvane from a terminal in a folder of their own is not affected.
#   tolvane-desktop [tolvane's arguments]
set -eu

here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
prefix=$(CDPATH= cd -- "$here/../.." && pwd)
bin="$prefix/bin"
demo="$prefix/share/tolvane/demo"
data="${XDG_DATA_HOME:-${HOME:?HOME is not set}/.local/share}"
work="$data/tolvane/work"

# Started from a menu there is no terminal to read stderr: with a display
# the error also goes to the user in a box (tolvane --show-error).
fail() {
  echo "tolvane-desktop: $*" >&2
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin/tolvane" ]; then
    "$bin/tolvane" --show-error "tolvane-desktop: $*" || :
  fi
  exit 1
}

if [ ! -d "$work" ]; then
  [ -f "$demo/tolvaneconf.txt" ] || fail "the demo files are missing: $demo/tolvaneconf.txt"
  mkdir -p "$data/tolvane" || fail "cannot create $data/tolvane"
  # Made beside its place and moved in whole, so a failed first start
  # leaves nothing half made.
  fresh=$(mktemp -d "$data/tolvane/.work.XXXXXX") || fail "cannot create a folder in $data/tolvane"
  trap 'rm -rf "$fresh"' EXIT
  cp "$demo/tolvaneconf.txt" "$demo/clkdrift.txt" "$fresh/" || fail "cannot copy the demo files into $fresh"
  (cd "$fresh" && "$bin/medlforge" > /dev/null) || fail "medlforge could not write the MEDL files in $fresh"
  mv -T "$fresh" "$work" 2> /dev/null || [ -d "$work" ] || fail "cannot move $fresh to $work"
  rm -rf "$fresh"
  trap - EXIT
fi

cd "$work" || fail "cannot enter $work"
exec "$bin/tolvane" "$@"
