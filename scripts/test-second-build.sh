#!/usr/bin/env bash
# The same trajectory from another compiler and flag set (make test):
# tolvane-batch and medlforge built with clang 14 at -O3 -march=native
# (FMA where the machine has it) in build-native/ must give the pinned
# fingerprint of the default cluster. Only those two programs are built.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
build=${NATIVE_BUILD:-build-native}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-O3 -march=native" -DTOLVANE_WITH_GUI=OFF -DTOLVANE_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target tolvane-batch medlforge
batch/tests/default-fingerprint.sh "$build"
