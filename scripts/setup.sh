#!/usr/bin/env bash
# Installs the Debian packages a job needs, only those missing, without
# recommended packages.
#   scripts/setup.sh          everything: images, boot program, tests, fuzzing, QEMU runs
#   scripts/setup.sh boot     the main job only: the images and the boot program
#   scripts/setup.sh host     the boot program's --host-build as well (32-bit host code)
set -euo pipefail
boot=(cmake make g++ clang lld pkg-config
      nlohmann-json3-dev libcli11-dev libfmt-dev libunicorn-dev liblzma-dev)
host=("${boot[@]}" g++-multilib qemu-user)
all=("${host[@]}" llvm googletest libclang-rt-14-dev ccache
     python3 qemu-system-x86 ovmf ovmf-ia32 mtools dosfstools
     uefitool-cli qemu-efi-aarch64)
case "${1:-all}" in
  boot) packages=("${boot[@]}") ;;
  host) packages=("${host[@]}") ;;
  all) packages=("${all[@]}") ;;
  *) echo "usage: scripts/setup.sh [boot|host|all]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
