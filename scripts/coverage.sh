#!/usr/bin/env bash
# Object-code coverage of the three images: runs every test that runs an
# image with the emulator recording what it runs (BOARD_COVERAGE_DIR), merges
# the records and writes build/coverage/:
#   coverage.txt     blocks and branch directions executed, per image and function
#   unexecuted.txt   the blocks never executed, each with its reason
#   coverage.info    lcov tracefile over listing/, the images' instructions
#   source.info      lcov tracefile over the module sources, through the debug
#                    twins' line tables (source/: the sources with the reasons)
#   html/            genhtml's pages of both (html/index.html links them)
#   drcov/           each image's executed blocks for binary-coverage viewers
# --report-only writes the report again from the records of the last run
# (after a change to tools/coverage/unexecuted-reasons.txt), running no test.
# Exit status: 0 goals met and every test passed; 1 an image misses a goal or
# a test failed (the report is written all the same); 2 an image, its map, a
# record or the reasons file is bad (one line naming it); 3 packages, build or
# an output failed.
set -uo pipefail
cd "$(dirname "$0")/.."
run_tests=1
case "${1:-}" in
  "") ;;
  --report-only) run_tests=0 ;;
  *) echo "usage: scripts/coverage.sh [--report-only]" >&2; exit 2 ;;
esac
bash scripts/setup.sh all || exit 3
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G "Unix Makefiles" -DBOARD_TESTS=ON -DBOARD_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 3
fi
# The tests that run images on the emulator, and what they run.
tests='_image_test$|^boot_image_mode_test$|^boot_program_test$|^boot_fault_sweep_test_'
targets=(board-coverage board_dxe_test setup_item_test pei_entry_image_test gpio_pei_image_test
         gpio_pei_wait_image_test emu_image_test boot_fault_sweep_test boot_image_mode_test boot_program_test simboot)
[ $run_tests -eq 1 ] || targets=(board-coverage)
cmake --build build -j"$(nproc)" --target "${targets[@]}" >build/coverage-build.log 2>&1 || {
  tail -n 30 build/coverage-build.log >&2
  echo "coverage.sh: the build failed (all of it in build/coverage-build.log)" >&2
  exit 3
}

out=build/coverage
failed=0
if [ $run_tests -eq 1 ]; then
  rm -rf "$out"
  mkdir -p "$out/records"
  # The image tests record into build/mutate/index/ENTRY/ (their ctest ENVIRONMENT,
  # record_image_cases in cmake/Host.cmake), the others here; an earlier run's go first.
  rm -f build/mutate/index/*/*.cov build/mutate/index/*/*.json
  BOARD_COVERAGE_DIR="$PWD/$out/records" ctest --test-dir build -R "$tests" \
    --output-on-failure >"$out/tests.log" 2>&1 || failed=1
  grep -E "tests passed|tests failed" "$out/tests.log" >&2 || true
  for f in build/mutate/index/*/*.cov; do
    [ -e "$f" ] && cp "$f" "$out/records/$(basename "$(dirname "$f")")-$(basename "$f")"
  done
elif [ ! -d "$out/records" ]; then
  echo "coverage.sh: no records in $out/records; run scripts/coverage.sh first" >&2
  exit 2
fi

build/tools/coverage/board-coverage --records "$out/records" --out "$out" \
  --reasons tools/coverage/unexecuted-reasons.txt \
  --image build/images/BoardInitPei.efi --image build/images/BoardInitDxe.efi \
  --image build/images/SetupItemDxe.efi
status=$?
[ $status -ge 2 ] && exit $status
rm -rf "$out/html"
: >"$out/genhtml.log"
page() {  # page FOLDER TITLE TRACEFILE [genhtml options]
  local folder=$1 title=$2 tracefile=$3
  shift 3
  genhtml --quiet --branch-coverage --function-coverage --title "$title" "$@" \
    --output-directory "$out/html/$folder" "$tracefile" >>"$out/genhtml.log" 2>&1 || {
    tail -n 10 "$out/genhtml.log" >&2
    echo "coverage.sh: genhtml failed (all of it in $out/genhtml.log)" >&2
    exit 3
  }
}
page source "Board firmware: module sources" "$out/source.info" --prefix "$PWD/$out/source" --show-details
page instructions "Board firmware images: instructions" "$out/coverage.info"
cat >"$out/html/index.html" <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Board firmware coverage</title></head>
<body>
<h1>Board firmware coverage</h1>
<ul>
<li><a href="source/index.html">Module sources</a>: lines, branch directions and functions of
<code>pei/</code>, <code>gpio/</code>, <code>dxe/</code> and <code>hal/x86/</code>, through the images'
debug twins; each image a test of its own (details per image on each page)</li>
<li><a href="instructions/index.html">Instructions</a>: each image's listing, one instruction a line</li>
</ul>
<p>Code and branch directions left out for a known reason are not counted; the reason stands at the
end of their line.</p>
</body></html>
EOF
echo "coverage.sh: report in $out/coverage.txt, $out/unexecuted.txt, $out/html/index.html" >&2
if [ $failed -ne 0 ]; then
  echo "coverage.sh: some image tests failed (see $out/tests.log)" >&2
  exit 1
fi
exit $status
