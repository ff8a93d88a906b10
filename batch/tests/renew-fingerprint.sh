#!/bin/sh
# Renews the pinned trajectory fingerprint of the default four-node cluster
# (batch/tests/fixtures/default_fingerprint.txt) after an intended change of
# the simulated behaviour. Usage: batch/tests/renew-fingerprint.sh [BUILD_DIR]
# (default: build). Review the diff of the fixture before committing it.
exec "$(dirname "$0")/default-fingerprint.sh" --renew "$@"
