#!/bin/sh
# Renews the pinned trajectory fingerprint of the default four-node cluster
# (batch/tests/fixtures/default_fingerprint.txt) after an intended change of
# the simulated behaviour. Usage: batch/tests/renew-fingerprint.sh [BUILD_DIR]
# (default: build). Review the diff of the fixture before committing it.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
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
{
    echo "# tolvane-batch --time 1 on the default four-node cluster (medlforge defaults,"
    echo "# clkdrift.txt of four zeros, the window's fault settings)."
    echo "# Renewed by batch/tests/renew-fingerprint.sh."
    echo "fingerprint $(value fingerprint)"
    echo "steps $(value steps)"
    echo "sim_time_us $(value sim_time_us)"
} > "$fixture"
cat "$fixture"
