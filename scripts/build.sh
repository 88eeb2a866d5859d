#!/usr/bin/env bash
# Configures and builds everything: the firmware images in build/images and
# the host simulator, tools and tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G "Unix Makefiles" >/dev/null
cmake --build build -j"$(nproc)"
