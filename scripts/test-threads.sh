#!/usr/bin/env bash
# The sanitizer runs of the window and its emulation thread (make test):
#  1. ThreadSanitizer, without Qt: the emulation thread driven the way the
#     window drives it (app/tests/emulation_drive_test.cpp), in build-tsan.
#  2. AddressSanitizer with leak detection, and UndefinedBehaviorSanitizer:
#     the window's own tests (app/window/tests/gui_*_test.cpp) on Qt's offscreen
#     platform, in build-gui-asan.
# Each configures and builds only what it runs (TOLVANE_WITH_GUI=OFF in the
# environment leaves the second out). Exit status: non-zero when a test or a
# sanitizer reports a problem.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
tsan_build=${TSAN_BUILD:-build-tsan}
asan_build=${GUI_ASAN_BUILD:-build-gui-asan}

echo "test-threads: ThreadSanitizer build in $tsan_build"
cmake -S . -B "$tsan_build" -G Ninja -DTOLVANE_SANITIZE=thread -DTOLVANE_WITH_GUI=OFF -DTOLVANE_WERROR=ON >/dev/null
cmake --build "$tsan_build" -j "$jobs" --target app_emulation_drive_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$tsan_build" -R '^EmulationDrive\.' --output-on-failure -j "$jobs"

if [ "${TOLVANE_WITH_GUI:-ON}" = "OFF" ]; then
  echo "test-threads: TOLVANE_WITH_GUI=OFF: no AddressSanitizer run of the window's tests"
  exit 0
fi
echo "test-threads: AddressSanitizer build of the window in $asan_build"
cmake -S . -B "$asan_build" -G Ninja -DTOLVANE_SANITIZE=address,undefined -DTOLVANE_WITH_GUI=ON -DTOLVANE_WERROR=ON >/dev/null
cmake --build "$asan_build" -j "$jobs" --target gui_tests
ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" \
LSAN_OPTIONS="suppressions=$PWD/app/window/tests/lsan-qt.supp print_suppressions=0 ${LSAN_OPTIONS:-}" \
QT_QPA_PLATFORM=offscreen \
  ctest --test-dir "$asan_build" -R '^gui\.' --output-on-failure -j "$jobs"
