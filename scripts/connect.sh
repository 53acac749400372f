#!/usr/bin/env bash
# Installs what is missing, builds the app folder, and runs quillmere-connect with the given
# arguments: [--mode direct|pc|demo] [--settings FILE] [--stay] [ADDRESS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh >&2
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" >&2
exec build/dev/Quillmere/quillmere-connect "$@"
