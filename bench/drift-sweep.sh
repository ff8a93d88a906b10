#!/bin/sh
# The large schedule sweep with real clocks (not a test; about 15 minutes on
# six processes): scripts/schedule-sweep.sh over 400 sets drawn from the
# region medlforge accepts at +-100 ppm (ifg and granularity log-uniform up
# to 2000 and 1000), each under the four drift patterns (random, all +, all
# -, alternating) for max(2 s, 20 rounds) and 10 s more.
#
# Usage: bench/drift-sweep.sh [BUILD_DIR]   (default: build)
# Environment: as scripts/schedule-sweep.sh; SWEEP_COUNT (400), SWEEP_SEED
# (22), SWEEP_IFG_MAX (2000), SWEEP_G_MAX (1000) are set here unless given.
SWEEP_COUNT=${SWEEP_COUNT:-400} SWEEP_SEED=${SWEEP_SEED:-22} SWEEP_IFG_MAX=${SWEEP_IFG_MAX:-2000} \
SWEEP_G_MAX=${SWEEP_G_MAX:-1000} \
    exec "$(dirname "$0")/../scripts/schedule-sweep.sh" "$@"
