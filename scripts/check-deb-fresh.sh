#!/usr/bin/env bash
# The Debian package on a fresh Debian 12 (bookworm), the way a user meets it:
#  1. debootstrap a minbase bookworm root into a temporary folder (or copy a
#     cached one, see below), with bookworm-updates and bookworm-security as
#     a freshly installed machine has them;
#  2. `apt-get install ./tolvane_*.deb` in a chroot, with its Depends alone
#     (no Recommends), so that nothing the package needs comes by luck;
#  3. as an ordinary user in the chroot: no program or Qt platform plugin
#     lacks a library (ldd), every program answers --version (medlforge its
#     help), a short batch run on the installed demo files brings every node
#     to APPLICATION, a one-run campaign runs and reports (its plot names
#     the recommended python3-matplotlib, then draws once that is
#     installed), the manual pages render (man-db installed for this), and
#     the window and the desktop launcher start on the offscreen platform and
#     keep running;
#  4. `apt-get purge tolvane` leaves nothing of it behind.
# Not part of `make test`: it takes minutes and needs the Debian mirror.
# Runs as root (debootstrap, chroot, mount); debootstrap comes from
# `scripts/install-deps.sh --deb-check`.
#   scripts/check-deb-fresh.sh [DEB]       (default: the newest build/tolvane_*.deb)
# Environment:
#   TOLVANE_DEB_ROOT_CACHE  a folder keeping a pristine minbase root between
#                           runs: made by debootstrap when missing, copied
#                           for each run, never changed by one
#   TOLVANE_DEB_MIRROR      Debian mirror (default http://deb.debian.org/debian)
#   TOLVANE_DEB_SECURITY    security mirror (default http://deb.debian.org/debian-security)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mirror=${TOLVANE_DEB_MIRROR:-http://deb.debian.org/debian}
security=${TOLVANE_DEB_SECURITY:-http://deb.debian.org/debian-security}
cache=${TOLVANE_DEB_ROOT_CACHE:-}

fail() {
  echo "check-deb-fresh: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root (debootstrap, chroot and mount need it); try: sudo $0 $*"
[ $# -le 1 ] || fail "usage: $0 [DEB]"
if [ $# -eq 1 ]; then
  deb=$1
else
  deb=$(ls -t "$here"/build/tolvane_*.deb 2> /dev/null | head -n 1) ||
    true
  [ -n "$deb" ] || fail "no package in $here/build (make it with: make package), or name one: $0 DEB"
fi
[ -f "$deb" ] || fail "no such package file: $deb"
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
package=$(dpkg-deb -f "$deb" Package 2> /dev/null) || fail "not a Debian package: $deb"
[ "$package" = tolvane ] || fail "$deb is the package '$package', not tolvane"
version=$(dpkg-deb -f "$deb" Version)

"$here/scripts/install-deps.sh" --deb-check

start=$(date +%s)
elapsed() { echo $(($(date +%s) - start)); }

work=$(mktemp -d /tmp/tolvane-deb-check.XXXXXX)
root="$work/root"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2> /dev/null || umount -l "${mounted[i]}" || true
  done
  # Removed only when nothing is mounted under it any more.
  if grep -q " ${root}[/ ]" /proc/mounts; then
    echo "check-deb-fresh: something is still mounted under $root; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
mount_in() { # mount_in TARGET MOUNT-ARGUMENTS...
  local target=$root$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

bootstrap() { # bootstrap FOLDER
  debootstrap --variant=minbase bookworm "$1" "$mirror" > "$work/debootstrap.log" 2>&1 || {
    tail -n 30 "$work/debootstrap.log" >&2
    fail "debootstrap failed (log above)"
  }
}
if [ -z "$cache" ]; then
  echo "check-deb-fresh: debootstrap minbase bookworm from $mirror"
  bootstrap "$root"
else
  if [ ! -f "$cache/.tolvane-minbase-bookworm" ]; then
    echo "check-deb-fresh: debootstrap minbase bookworm from $mirror into the cache $cache"
    rm -rf "$cache"
    mkdir -p "$(dirname "$cache")"
    bootstrap "$cache"
    touch "$cache/.tolvane-minbase-bookworm"
  fi
  echo "check-deb-fresh: copying the cached root $cache"
  cp -a "$cache" "$root"
  rm -f "$root/.tolvane-minbase-bookworm"
fi
echo "check-deb-fresh: root ready after $(elapsed) s"

cat > "$root/etc/apt/sources.list" << EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service starts inside the chroot.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev/shm -t tmpfs -o mode=1777,size=256m tmpfs
mount_in /dev/pts -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts
mount_in /tmp -t tmpfs -o mode=1777 tmpfs

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }

install -m 644 "$deb" "$root/tmp/$(basename "$deb")"
in_root apt-get update -qq
before=$(in_root dpkg-query -W -f='${Package}\n' | wc -l)
echo "check-deb-fresh: apt-get install ./$(basename "$deb") (Depends only)"
in_root sh -c "cd /tmp && apt-get install -y -q -o APT::Install-Recommends=false ./$(basename "$deb")" \
  > "$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  fail "apt-get install of the package failed (log above)"
}
after=$(in_root dpkg-query -W -f='${Package}\n' | wc -l)
echo "check-deb-fresh: installed after $(elapsed) s ($((after - before)) packages, tolvane among them)"
# A standard Debian system reads manual pages; minbase has no man-db.
in_root apt-get install -y -q -o APT::Install-Recommends=false man-db > "$work/man-db.log" 2>&1 || {
  cat "$work/man-db.log" >&2
  fail "apt-get install man-db failed (log above)"
}
in_root useradd --create-home --shell /bin/sh tester
# The runtime folder a login session gives its user.
uid=$(in_root id -u tester)
install -d -m 700 -o "$uid" -g "$(in_root id -g tester)" "$root/run/user/$uid"

# The checks, run by the ordinary user in the chroot.
cat > "$root/tmp/tolvane-check.sh" << 'EOF'
#!/bin/sh
# check-deb-fresh.sh's checks inside the fresh root: tolvane-check.sh VERSION
set -u
version=$1
failures=0
out=$(mktemp)
err=$(mktemp)
cd "$(mktemp -d)" || exit 1
check() { # check DESCRIPTION COMMAND...
  what=$1
  shift
  if "$@" > "$out" 2> "$err"; then
    echo "fresh: ok   $what"
  else
    echo "fresh: FAIL $what" >&2
    sed 's/^/    /' "$out" "$err" >&2
    failures=$((failures + 1))
  fi
}
no_missing_library() { # no_missing_library FILE...
  status=0
  for f in "$@"; do
    if ldd "$f" | grep 'not found'; then
      echo "in $f"
      status=1
    fi
  done
  return $status
}
check "no library missing (ldd of the programs and the Qt platform plugins)" \
  no_missing_library /usr/bin/tolvane /usr/bin/tolvane-batch /usr/bin/medlforge \
  /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/*.so
check "tolvane --version" sh -c "tolvane --version | grep -qx 'tolvane $version'"
check "tolvane-batch --version" sh -c "tolvane-batch --version | grep -qx 'tolvane-batch $version'"
check "tolvane-campaign --version" sh -c "tolvane-campaign --version | grep -qx 'tolvane-campaign $version'"

dir=$(mktemp -d)
check "medlforge ? (help, files still written)" sh -c "cd '$dir' && medlforge '?' | grep -q '^Usage medlforge' && test -f medl00.txt"

run=$(mktemp -d)
cp /usr/share/tolvane/demo/tolvaneconf.txt /usr/share/tolvane/demo/clkdrift.txt "$run/"
check "medlforge on the installed demo files" sh -c "cd '$run' && medlforge > /dev/null && test -f medl03.txt"
check "tolvane-batch --time 0.5 --faults off: every node APPLICATION" sh -c \
  "cd '$run' && tolvane-batch --time 0.5 --faults off --no-progress --json run.json > text.txt \
   && python3 -c 'import json, sys; r = json.load(open(\"run.json\")); states = [n[\"state_name\"] for n in r[\"nodes\"]]; print(states); sys.exit(0 if r[\"node_count\"] >= 2 and len(states) == r[\"node_count\"] and set(states) == {\"APPLICATION\"} else 1)'"

campaign=$(mktemp -d)
printf 'name = "x"\nseeds = [111]\n[fixed]\ntime = 0.2\n' > "$campaign/c.toml"
check "one-run campaign: run and report" sh -c \
  "cd '$campaign' && tolvane-campaign run --jobs 1 --no-progress c.toml \
   && tolvane-campaign report c.sqlite | tee report.txt && grep -Eq '^ +1 +0 +[0-9]+ ' report.txt"
# Matplotlib is recommended, not required: without it plot names its package.
check "campaign plot without Matplotlib names python3-matplotlib" sh -c \
  "cd '$campaign' && ! tolvane-campaign plot --x time --out plot c.sqlite 2> plot.err; grep -q python3-matplotlib plot.err"

for page in tolvane tolvane-batch medlforge tolvane-campaign; do
  check "man -l $page.1.gz renders without warnings" sh -c \
    "MANWIDTH=80 man --warnings -l /usr/share/man/man1/$page.1.gz > page.txt 2> warn.txt; \
     test -s page.txt && grep -q '$page' page.txt && ! grep . warn.txt"
done
check "man tolvane-batch finds and renders the page" sh -c \
  "MANWIDTH=80 MANPAGER=cat man tolvane-batch | grep -q -- '--faults'"

# The window stays up on the offscreen platform until it is ended; a
# missing library or plugin ends it at once.
said=$(mktemp -d)
window_runs() { # window_runs FOLDER COMMAND...
  cd "$1" || return 1
  shift
  QT_QPA_PLATFORM=offscreen timeout -s TERM 3 "$@" > window.out 2> window.err
  status=$?
  cat window.out window.err
  [ ! -s window.err ] || cp window.err "$said/$(basename "$1").err"
  [ $status -eq 124 ] || { echo "ended with status $status before it was stopped"; return 1; }
  ! grep -Ei 'could not (load|find)|not found|cannot open shared|no such plugin' window.err
}
check "the window starts (QT_QPA_PLATFORM=offscreen) and keeps running" window_runs "$run" tolvane
check "the desktop launcher's window keeps running" window_runs "$HOME" /usr/libexec/tolvane/tolvane-desktop
check "the desktop launcher made the working folder" test -f "$HOME/.local/share/tolvane/work/medl00.txt"

for f in "$said"/*.err; do
  [ -f "$f" ] || continue
  echo "fresh: note: the window printed on its error output:"
  sed 's/^/    /' "$f"
done

if [ "$failures" -ne 0 ]; then
  echo "fresh: $failures check(s) failed" >&2
  exit 1
fi
echo "fresh: every check passed"
EOF
chmod 755 "$root/tmp/tolvane-check.sh"
status=0
checks=$(date +%s)
chroot --userspec=tester:tester "$root" /usr/bin/env -i HOME=/home/tester USER=tester XDG_RUNTIME_DIR="/run/user/$uid" \
  PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 /bin/sh /tmp/tolvane-check.sh "$version" || status=1

# With the recommended Matplotlib the plot is drawn.
in_root apt-get install -y -q -o APT::Install-Recommends=false python3-matplotlib > "$work/matplotlib.log" 2>&1 || {
  cat "$work/matplotlib.log" >&2
  fail "apt-get install python3-matplotlib failed (log above)"
}
cat > "$root/tmp/tolvane-plot.sh" << 'EOF'
#!/bin/sh
cd "$(mktemp -d)" || exit 1
printf 'name = "x"\nseeds = [111]\n[fixed]\ntime = 0.2\n' > c.toml
tolvane-campaign run --jobs 1 --no-progress c.toml > /dev/null && tolvane-campaign plot --x time --out plot c.sqlite \
  && test -s plot.png && test -s plot.svg
EOF
if chroot --userspec=tester:tester "$root" /usr/bin/env -i HOME=/home/tester USER=tester \
  PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 /bin/sh /tmp/tolvane-plot.sh; then
  echo "check-deb-fresh: ok   with python3-matplotlib installed, campaign plot writes PNG and SVG"
else
  echo "check-deb-fresh: FAIL campaign plot with python3-matplotlib installed" >&2
  status=1
fi

# Removal leaves nothing behind, even after root ran the programs.
in_root sh -c 'cd /tmp && tolvane-campaign --version > /dev/null && tolvane-batch --version > /dev/null' || status=1
purged=yes
in_root apt-get purge -y -q tolvane > "$work/purge.log" 2>&1 || purged=no
left=$(in_root sh -c 'ls -d /usr/share/tolvane /usr/libexec/tolvane /usr/share/doc/tolvane \
  /usr/bin/tolvane /usr/bin/tolvane-batch /usr/bin/tolvane-campaign /usr/bin/medlforge 2> /dev/null; true')
if [ "$purged" = yes ] && [ -z "$left" ] && ! grep -qi 'warning' "$work/purge.log"; then
  echo "check-deb-fresh: ok   apt-get purge tolvane leaves nothing behind"
else
  echo "check-deb-fresh: FAIL apt-get purge tolvane (left behind: ${left:-nothing})" >&2
  cat "$work/purge.log" >&2
  status=1
fi

echo "check-deb-fresh: $(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "check-deb-fresh: Depends: $(dpkg-deb -f "$deb" Depends)"
echo "check-deb-fresh: Recommends: $(dpkg-deb -f "$deb" Recommends)"
echo "check-deb-fresh: checks took $(($(date +%s) - checks)) s; done after $(elapsed) s (then the root is removed)"
exit $status
