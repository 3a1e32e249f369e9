#!/usr/bin/env bash
# The main job: installs what is needed, builds, starts the local demo service and opens the stub's window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
exec build/bin/zkstub
