#!/usr/bin/env bash
# The installed tree and the Debian package, checked the way a user meets them:
#  1. `cmake --install` into a temporary prefix; the build folder is moved
#     away meanwhile, so nothing installed may lean on it;
#  2. every program answers --version (medlforge its help), the desktop
#     launcher makes a working folder on first use, a short batch run works
#     on the installed demo files, the manual pages read without warnings,
#     the desktop entry validates;
#  3. `cpack -G DEB`: the package's file list and control data, its
#     licence and changelog, lintian's verdict (no error), and its programs
#     run from the unpacked package (no dpkg -i: nothing on this machine is
#     touched).
#   scripts/test-install.sh [BUILD_FOLDER]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
version=$(sed -n 's/^project(Tolvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
work=$(mktemp -d)
moved="$build.install-test"
restore() {
  [ -d "$moved" ] && mv -T "$moved" "$build"
  rm -rf "$work"
}
trap restore EXIT

failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" > "$work/out" 2> "$work/err"; then
    echo "install: ok   $what"
  else
    echo "install: FAIL $what" >&2
    sed 's/^/    /' "$work/out" "$work/err" >&2
    failures=$((failures + 1))
  fi
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
mv -T "$build" "$moved"

has_line() { grep -qx -- "$2" "$1"; }
check "tolvane --version" sh -c "'$prefix/bin/tolvane' --version | grep -qx 'tolvane $version'"
check "tolvane-batch --version" sh -c "'$prefix/bin/tolvane-batch' --version | grep -qx 'tolvane-batch $version'"
check "tolvane-scan --version" sh -c "'$prefix/bin/tolvane-scan' --version | grep -qx 'tolvane-scan $version'"
# The campaign tool joins the installed tree once its sources are there.
campaign=no
[ -f "$root/tools/campaign/tolvane-campaign" ] && campaign=yes
if [ "$campaign" = no ]; then
  :
elif [ -x "$prefix/bin/tolvane-campaign" ]; then
  check "tolvane-campaign --version" sh -c "'$prefix/bin/tolvane-campaign' --version | grep -qx 'tolvane-campaign $version'"
else
  echo "install: FAIL tolvane-campaign is not installed" >&2
  failures=$((failures + 1))
fi
mkdir "$work/help"
check "medlforge ? (help, files still written)" sh -c "cd '$work/help' && '$prefix/bin/medlforge' '?' | grep -q '^Usage medlforge' && test -f medl00.txt"
mkdir "$work/version"
check "medlforge --version (no file written)" sh -c "cd '$work/version' && '$prefix/bin/medlforge' --version | grep -qx 'medlforge $version' && test -z \"\$(ls -A)\""

# A short run on the installed demo files, in a folder of the user's own.
mkdir "$work/run"
cp "$prefix/share/tolvane/demo/tolvaneconf.txt" "$prefix/share/tolvane/demo/clkdrift.txt" "$work/run/"
check "medlforge on the installed demo files" sh -c "cd '$work/run' && '$prefix/bin/medlforge' > /dev/null && test -f medl03.txt"
check "tolvane-batch on the installed demo files" sh -c \
  "cd '$work/run' && '$prefix/bin/tolvane-batch' --time 0.5 --faults off --no-progress --json run.json > text.txt \
   && grep -q '\"fall_count\": 0' run.json && test \$(grep -c 'APPLICATION' text.txt) -eq 4"

# A one-run campaign from the installed tree: it finds the installed
# medlforge and tolvane-batch beside itself.
if [ "$campaign" = yes ]; then
  mkdir "$work/campaign"
  printf 'name = "installed"\nseeds = [111]\n[fixed]\ntime = 0.2\nn = 4\n' > "$work/campaign/c.toml"
  check "tolvane-campaign runs from the installed tree" sh -c \
    "cd '$work/campaign' && PATH=/usr/bin:/bin '$prefix/bin/tolvane-campaign' run --jobs 1 --no-progress c.toml \
     && '$prefix/bin/tolvane-campaign' report c.sqlite | grep -Eq '^ +1 +0 +[0-9]+ '"
fi

# The desktop launcher: first use makes the working folder, then starts the window.
check "desktop launcher makes the working folder" sh -c \
  "HOME='$work/home' XDG_DATA_HOME= '$prefix/libexec/tolvane/tolvane-desktop' --version | grep -qx 'tolvane $version' \
   && test -f '$work/home/.local/share/tolvane/work/medl00.txt' && test -f '$work/home/.local/share/tolvane/work/clkdrift.txt'"
# Its errors reach a user without a terminal: a box through tolvane --show-error
# (a stand-in tolvane records how it is called; the demo files are missing).
mkdir -p "$work/fake/libexec/tolvane" "$work/fake/bin" "$work/fake-home"
cp "$prefix/libexec/tolvane/tolvane-desktop" "$work/fake/libexec/tolvane/"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\n' "$work/fake/shown" > "$work/fake/bin/tolvane"
chmod +x "$work/fake/bin/tolvane"
check "desktop launcher shows its errors in a box" sh -c \
  "! HOME='$work/fake-home' XDG_DATA_HOME= DISPLAY=:0 '$work/fake/libexec/tolvane/tolvane-desktop' \
   && grep -qx -- --show-error '$work/fake/shown' && grep -q 'tolvane-desktop: the demo files are missing' '$work/fake/shown'"
desktop="$prefix/share/applications/tolvane.desktop"
check "desktop entry validates" desktop-file-validate "$desktop"
check "desktop entry names the installed launcher" grep -qx "Exec=\"$prefix/libexec/tolvane/tolvane-desktop\"" "$desktop"
for size in 48x48 128x128; do
  check "icon $size" test -s "$prefix/share/icons/hicolor/$size/apps/tolvane.png"
done
check "icon scalable" test -s "$prefix/share/icons/hicolor/scalable/apps/tolvane.svg"
check "documentation" test -s "$prefix/share/doc/tolvane/guide.md" -a -s "$prefix/share/doc/tolvane/README.md"
view="$prefix/share/tolvane/gtkwave/tolvane.gtkw"
check "GTKWave view names its installed filters" sh -c \
  "grep '^\^' '$view' | cut -d' ' -f2- | sort -u > '$work/filters' && test -s '$work/filters' && ! grep -v '^$prefix/share/tolvane/gtkwave/' '$work/filters' && xargs -n1 test -s < '$work/filters'"

pages="tolvane tolvane-batch tolvane-scan medlforge"
[ "$campaign" = yes ] && pages="$pages tolvane-campaign"
for page in $pages; do
  file="$prefix/share/man/man1/$page.1.gz"
  check "manual page $page(1) reads without warnings" sh -c \
    "test -s '$file' && zcat '$file' | groff -z -ww -man 2>&1 | (! grep .) && MANWIDTH=80 man --warnings -l '$file' 2>&1 > /dev/null | (! grep .)"
done

mv -T "$moved" "$build"

# The Debian package.
(cd "$build" && cpack -G DEB -B "$work/package" > "$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(ls "$work"/package/tolvane_"$version"_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/files"
expected="/usr/bin/tolvane /usr/bin/tolvane-batch /usr/bin/tolvane-scan /usr/bin/medlforge /usr/share/man/man1/tolvane-scan.1.gz"
[ "$campaign" = yes ] && expected="$expected /usr/bin/tolvane-campaign /usr/share/man/man1/tolvane-campaign.1.gz"
for path in $expected \
  /usr/share/tolvane/demo/tolvaneconf.txt /usr/share/tolvane/demo/clkdrift.txt \
  /usr/share/doc/tolvane/README.md /usr/share/doc/tolvane/guide.md \
  /usr/share/doc/tolvane/copyright /usr/share/doc/tolvane/changelog.gz \
  /usr/share/man/man1/tolvane.1.gz /usr/share/man/man1/tolvane-batch.1.gz /usr/share/man/man1/medlforge.1.gz \
  /usr/share/applications/tolvane.desktop \
  /usr/share/icons/hicolor/48x48/apps/tolvane.png /usr/libexec/tolvane/tolvane-desktop \
  /usr/share/tolvane/gtkwave/tolvane.gtkw /usr/share/tolvane/gtkwave/protocol_state.txt; do
  check "package holds $path" has_line "$work/files" "$path"
done
control=$(dpkg-deb -f "$deb" Package Version Architecture Depends)
for expect in "Package: tolvane" "Version: $version" "Architecture: amd64"; do
  check "control data: $expect" sh -c "printf '%s\n' \"\$1\" | grep -qx \"\$2\"" - "$control" "$expect"
done
for dep in libqt6widgets6 libqt6gui6 libqt6core6 libstdc++6 libc6 python3; do
  check "package depends on $dep" sh -c "dpkg-deb -f '$deb' Depends | tr ',' '\n' | sed 's/^ *//' | grep -q '^$dep\\b'"
done
# The campaign tool imports Dask and Matplotlib only for --scheduler and plot.
for dep in python3-distributed python3-matplotlib; do
  check "package recommends $dep" sh -c "dpkg-deb -f '$deb' Recommends | tr ',' '\n' | sed 's/^ *//' | grep -qx '$dep'"
done
check "GTKWave view in the package names /usr" sh -c \
  "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/share/tolvane/gtkwave/tolvane.gtkw | grep -q '^\^1 /usr/share/tolvane/gtkwave/protocol_state.txt$'"
check "desktop entry in the package names /usr" sh -c \
  "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/share/applications/tolvane.desktop | grep -qx 'Exec=\"/usr/libexec/tolvane/tolvane-desktop\"'"
dpkg-deb -x "$deb" "$work/unpacked"
check "package changelog: newest entry is $version" sh -c \
  "zcat '$work/unpacked/usr/share/doc/tolvane/changelog.gz' > '$work/changelog' && test \"\$(dpkg-parsechangelog -l '$work/changelog' -S Version)\" = '$version'"
check "package copyright file names the MIT (Expat) licence" grep -qx 'License: Expat' "$work/unpacked/usr/share/doc/tolvane/copyright"
# Lintian, as Debian checks a package: no error (its warnings are printed).
check "lintian reports no error" sh -c "lintian --fail-on error '$deb' >&2"
check "unpacked package: tolvane-batch runs" sh -c "'$work/unpacked/usr/bin/tolvane-batch' --version | grep -qx 'tolvane-batch $version'"

if [ "$failures" -ne 0 ]; then
  echo "install: $failures check(s) failed" >&2
  exit 1
fi
echo "install: every check passed ($(wc -l < "$work/files") entries in $(basename "$deb"))"
