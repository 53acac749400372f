#!/usr/bin/env bash
# Installs what is missing, builds the app folder, and starts Quillmere with the given
# arguments: [--mode direct|pc|demo] [--fullscreen] [ADDRESS]  (quillmere --help says more)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh >&2
cmake --preset dev >/dev/null
cmake --build --preset dev -j 8 --target quillmere qm_resources qm_icons $(
    cmake --build --preset dev --target help 2>/dev/null |
        grep -oE '^(qm_nodemobile|qm_node_modules)' || true) >&2
exec build/dev/Quillmere/quillmere "$@"
