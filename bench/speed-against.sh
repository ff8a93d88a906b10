#!/bin/sh
# The speed-up of tolvane-batch against an earlier commit, measured side by
# side: builds COMMIT beside the tree (a git worktree in a temporary folder,
# the same build type, link-time optimisation and profile-guided
# optimisation as BUILD_DIR, without the window), then runs
# bench/batch-speed.sh BUILD_DIR against that build, the two alternating run
# by run. Prints its lines, ending with
#   tolvane-batch speed-up against COMMIT: 4 nodes R×, 64 nodes R×
# The exit status is batch-speed.sh's: 1 when a ratio is below its goal
# (SPEED_GOAL_4, SPEED_GOAL_64; 1.0 unless set), or when the two builds do
# not follow the same trajectory and SPEED_OTHER_TRAJECTORY=1 does not say
# that a model change lies between them.
#
# Usage: bench/speed-against.sh COMMIT [BUILD_DIR]   (default: build)
# Environment: as batch-speed.sh's; SPEED_JOBS parallel build jobs (6).
set -eu
export LC_ALL=C
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 COMMIT [BUILD_DIR]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
[ -f "$build/CMakeCache.txt" ] || { echo "speed-against.sh: $build is not a build folder" >&2; exit 2; }
commit=$(git -C "$root" rev-parse --verify --quiet "$1^{commit}") || {
    echo "speed-against.sh: '$1' names no commit of $root" >&2
    exit 2
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
type=$(cache CMAKE_BUILD_TYPE)
lto=$(cache TOLVANE_LTO)
pgo=$(cache TOLVANE_PGO)

work=$(mktemp -d)
cleanup() {
    git -C "$root" worktree remove --force "$work/src" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
git -C "$root" worktree add --detach "$work/src" "$commit" > /dev/null 2>&1 || {
    echo "speed-against.sh: cannot check out $1 beside the tree" >&2
    exit 2
}
echo "building $1 ($(git -C "$root" log -1 --format=%h "$commit"), ${type:-default build type}, LTO ${lto:-default}, profile-guided ${pgo:-default}) in $work"
# A commit from before the profile-guided build ignores TOLVANE_PGO.
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE="$type" ${lto:+-DTOLVANE_LTO=$lto} \
    ${pgo:+-DTOLVANE_PGO=$pgo} -Wno-dev \
    -DTOLVANE_WITH_GUI=OFF > "$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 2; }
cmake --build "$work/build" -j "${SPEED_JOBS:-6}" --target tolvane-batch medlforge > "$work/build.log" 2>&1 || {
    tail -n 30 "$work/build.log" >&2
    exit 2
}
status=0
SPEED_BASE_NAME=$1 "$root/bench/batch-speed.sh" "$build" "$work/build" || status=$?
exit $status
