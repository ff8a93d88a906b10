#!/usr/bin/env bash
# Starts the main job from the build folder given as $1.
set -euo pipefail
build=${1:-build}
echo "run: the simulator is not built yet; this command will fill demo/ and start tolvane there."
