#!/bin/sh
# The trajectory fingerprint of the default four-node cluster after one
# simulated second (medlforge defaults, clkdrift.txt of four zeros, the
# window's fault settings), run with the tolvane-batch and medlforge of
# BUILD_DIR (default: build), against the pinned value in
# batch/tests/fixtures/default_fingerprint.txt.
#   default-fingerprint.sh [BUILD_DIR]          exit 1 when it differs
#   default-fingerprint.sh --renew [BUILD_DIR]  write the fixture anew
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
renew=no
if [ "${1:-}" = "--renew" ]; then renew=yes; shift; fi
build=${1:-$root/build}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'node_count 4\ndata_size 4\n' > tolvaneconf.txt
printf '0\n0\n0\n0\n' > clkdrift.txt
"$build/tools/medlforge/medlforge" > /dev/null
"$build/batch/tolvane-batch" --time 1 --json run.json > /dev/null
value() { sed -n "s/^  \"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/\1/p" run.json; }
fixture=$root/batch/tests/fixtures/default_fingerprint.txt
if [ "$renew" = yes ]; then
    {
        echo "# tolvane-batch --time 1 on the default four-node cluster (medlforge defaults,"
        echo "# clkdrift.txt of four zeros, the window's fault settings)."
        echo "# Renewed by batch/tests/renew-fingerprint.sh."
        echo "fingerprint $(value fingerprint)"
        echo "steps $(value steps)"
        echo "sim_time_us $(value sim_time_us)"
    } > "$fixture"
    cat "$fixture"
    exit 0
fi
pinned() { sed -n "s/^$1 //p" "$fixture"; }
got="fingerprint $(value fingerprint), steps $(value steps)"
want="fingerprint $(pinned fingerprint), steps $(pinned steps)"
if [ "$got" != "$want" ]; then
    echo "default-fingerprint: $build gives $got; pinned: $want" >&2
    exit 1
fi
echo "default-fingerprint: $build gives the pinned $got"
