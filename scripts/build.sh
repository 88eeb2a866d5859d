#!/usr/bin/env bash
# Configures and builds everything: the firmware images in build/images, the
# host simulator, tools and tests with the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh all
# Object files compiled for one checkout serve every other one on this machine
# (a second clone, CI): paths are taken relative to the checkout.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S . -B build -G "Unix Makefiles" -DBOARD_TESTS=ON -DBOARD_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
