#!/usr/bin/env bash
# Builds everything and boots the simulated board (the main job). Arguments go
# to the boot program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# The PEI phase is 32-bit code, run under the user-mode emulator.
exec qemu-i386 build/tools/boot/simboot-pei "$@"
