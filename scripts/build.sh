#!/usr/bin/env bash
# Configures and builds everything: the firmware images in build/images, the
# host simulator, tools and tests with the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh all
cmake -S . -B build -G "Unix Makefiles" -DBOARD_TESTS=ON -DBOARD_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
