#!/usr/bin/env bash
# Builds everything and boots the simulated board (the main job). Arguments go
# to the boot program (bash scripts/boot.sh --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/tools/boot/simboot "$@"
