#!/usr/bin/env bash
# Installs the Debian packages a job needs, only those missing, without
# recommended packages, in one line of output (apt's own goes to build/setup.log).
# Exit status: 0 installed or nothing missing, 2 bad argument, 3 installation failed.
#   scripts/setup.sh          everything: images, boot program, tests, fuzzing, QEMU runs,
#                             the coverage report's HTML page (lcov: scripts/coverage.sh)
#   scripts/setup.sh boot     the main job only: the images and the boot program
#   scripts/setup.sh host     the boot program's --host-build as well (32-bit host code)
set -euo pipefail
boot=(cmake make g++ clang lld pkg-config
      nlohmann-json3-dev libcli11-dev libfmt-dev libunicorn-dev libcapstone-dev liblzma-dev)
host=("${boot[@]}" g++-multilib qemu-user)
all=("${host[@]}" llvm googletest libclang-rt-14-dev ccache
     python3 python3-capstone qemu-system-x86 ovmf ovmf-ia32 mtools dosfstools
     uefitool-cli qemu-efi-aarch64 lcov gdb)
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
[ ${#missing[@]} -eq 0 ] && exit 0

# One line here; apt's and dpkg's progress goes to the log, shown only when
# the installation fails (exit status 3). On stderr, so that a report written
# to standard output (simboot --json -) stays clean.
cd "$(dirname "$0")/.."
if mkdir -p build 2>/dev/null && : >"$PWD/build/setup.log" 2>/dev/null; then
  log=$PWD/build/setup.log
else
  log=$(mktemp /tmp/board-setup.XXXXXX.log)
fi
echo "setup.sh: installing ${#missing[@]} packages (${missing[*]}); full log in $log" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if ! { $SUDO apt-get update &&
       $SUDO env DEBIAN_FRONTEND=noninteractive \
         apt-get install -y --no-install-recommends "${missing[@]}"; } </dev/null >"$log" 2>&1; then
  tail -n 25 "$log" >&2
  echo "setup.sh: installing the packages failed (the log's last lines above; all of it in $log)" >&2
  exit 3
fi
