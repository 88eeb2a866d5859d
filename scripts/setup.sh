#!/usr/bin/env bash
# Installs the Debian packages a job needs, only those missing, without
# recommended packages, in one line of output (apt's own goes to build/setup.log).
# Exit status: 0 installed or nothing missing, 2 bad argument, 3 installation failed.
#   scripts/setup.sh          everything: images, boot program, tests, fuzzing, QEMU runs,
#                             the coverage report's HTML page (lcov: scripts/coverage.sh),
#                             Chromium and, from the npm registry into build/speedscope at
#                             the versions tests/timeline/package-lock.json names, speedscope
#                             (the timeline's browser test)
#   scripts/setup.sh boot     the main job only: the images and the boot program
#   scripts/setup.sh host     the boot program's --host-build as well (32-bit host code)
set -euo pipefail
boot=(cmake make g++ clang lld pkg-config
      nlohmann-json3-dev libcli11-dev libfmt-dev libunicorn-dev libcapstone-dev liblzma-dev)
host=("${boot[@]}" g++-multilib qemu-user)
all=("${host[@]}" llvm googletest libclang-rt-14-dev ccache
     python3 python3-capstone qemu-system-x86 ovmf ovmf-ia32 mtools dosfstools
     uefitool-cli qemu-efi-aarch64 lcov gdb chromium)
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
# npm comes with Node.js from some sources, as a package of its own from Debian.
[ "${1:-all}" = all ] && ! command -v npm >/dev/null && missing+=(npm)
cd "$(dirname "$0")/.."
viewer=build/speedscope
# speedscope stands as the lock file has it, or is to be installed.
viewer_ok() { cmp -s tests/timeline/package-lock.json "$viewer/package-lock.json" &&
              [ -f "$viewer/node_modules/speedscope/dist/release/index.html" ]; }
if [ ${#missing[@]} -eq 0 ] && { [ "${1:-all}" != all ] || viewer_ok; }; then exit 0; fi

# One line here; apt's, dpkg's and npm's progress goes to the log, shown only
# when the installation fails (exit status 3). On stderr, so that a report
# written to standard output (simboot --json -) stays clean.
if mkdir -p build 2>/dev/null && : >"$PWD/build/setup.log" 2>/dev/null; then
  log=$PWD/build/setup.log
else
  log=$(mktemp /tmp/board-setup.XXXXXX.log)
fi
failed() {
  tail -n 25 "$log" >&2
  echo "setup.sh: installing $1 failed (the log's last lines above; all of it in $log)" >&2
  exit 3
}
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${#missing[@]} packages (${missing[*]}); full log in $log" >&2
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  { $SUDO apt-get update &&
    $SUDO env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y --no-install-recommends "${missing[@]}"; } </dev/null >"$log" 2>&1 || failed "the packages"
fi
if [ "${1:-all}" = all ] && ! viewer_ok; then
  echo "setup.sh: installing speedscope into $viewer from the npm registry; full log in $log" >&2
  { rm -rf "$viewer" && mkdir -p "$viewer" &&
    cp tests/timeline/package.json tests/timeline/package-lock.json "$viewer/" &&
    (cd "$viewer" && npm ci --no-audit --no-fund --ignore-scripts); } </dev/null >>"$log" 2>&1 || failed speedscope
fi
