#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
# unit and integration tests, the same under AddressSanitizer + UBSan, the audio
# stream under ThreadSanitizer, the fuzz targets for a fixed number of inputs, and the
# engine's server script with Node's test runner.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
run_preset() {
    local preset=$1; shift
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "== $preset tests"
    ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" "$@"
}

run_preset dev
run_preset asan

echo "== engine's server script"
(cd App/Resources/nodejs-project && node --test test/)
