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

# --- tsan ---
# The audio code under ThreadSanitizer: the engine's rings and player nodes, and the real
# stream from a libsoup server to PCMAudio; and the HTTP client on its own thread. A report
# makes the test fail.
echo "== tsan build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
echo "== tsan tests"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L audio
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R "^Http(Probe|Deadline)"

# --- fuzz ---
# Each target runs a fixed number of inputs from its committed seeds (target:seed folder under
# Tests/Fuzz/corpus); new inputs go to a scratch folder so the seeds stay as committed.
fuzz_targets=(NormaliseFuzz:normalise TxtRecordFuzz:txtrecord PCMAudioFuzz:pcmaudio
              KeyFileSettingsFuzz:settings WebSocketHandshakeFuzz:handshake)
echo "== fuzz build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${fuzz_targets[@]%%:*}"
for entry in "${fuzz_targets[@]}"; do
    target=${entry%%:*}
    scratch=$(mktemp -d)
    echo "== fuzz $target"
    "build/fuzz/Tests/Fuzz/$target" -runs=20000 -artifact_prefix=build/fuzz/ "$scratch" \
        "Tests/Fuzz/corpus/${entry#*:}"
    rm -rf "$scratch"
done

echo "== engine's server script"
(cd App/Resources/nodejs-project && node --test test/)
