// What the guest ran of each image, block by block, for the coverage report
// (tools/coverage) and the choice of tests for a mutant (tools/mutate). With
// BOARD_COVERAGE_DIR set, every process that runs an image records the
// translated blocks it ran and which block followed which, per test case
// (BOARD_COVERAGE_CASE, which the test programs set for each case they run),
// and writes them at exit to DIR/record-PID-TIME.cov; without it nothing is
// recorded and the emulator runs as before.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/emu/cpu.h"

namespace emu {

// One image file's record, for one test case. Images are told apart by name,
// size and content, so that a run of another build of an image never counts
// for this one.
struct ImageRecord {
  std::string testCase;  // "Suite.Name" of the case that ran it; "" outside any case
  std::string name;      // file name, e.g. BoardInitDxe.efi
  uint64_t fileSize = 0;
  uint64_t fileHash = 0;  // ImageHash of the file
  // (RVA, size) of a translated block -> times it started.
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> blocks;
  // (RVA where a block ended, RVA of the block that started next) -> times.
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> edges;
};

// FNV-1a (64-bit) of an image file's bytes.
uint64_t ImageHash(const std::vector<uint8_t> &file);

// The record file's text form, and back. ParseRecords throws
// std::runtime_error "LABEL: line N: what is wrong".
std::string FormatRecords(const std::vector<ImageRecord> &records);
std::vector<ImageRecord> ParseRecords(const std::string &text, const std::string &label);

// Records what every Cpu runs while it sits on Cpu::blockObserver. It runs
// for every block the guest starts, millions of times in a long wait: a
// block's counter and the edge into it from its usual predecessor are found
// in a small cache first.
class CoverageRecorder : public Cpu::BlockObserver {
 public:
  // Reads the case from BOARD_COVERAGE_CASE: a test program sets it before
  // each case, whose images it then loads afresh.
  void Loaded(const Cpu &cpu, const GuestImage &img) override;
  void Block(const Cpu &cpu, uint64_t address, uint32_t size) override;
  // What was recorded, one record per image file and case that ran it.
  std::vector<ImageRecord> Records() const;

 private:
  void SetCase(const std::string &testCase);
  struct Recent;
  [[gnu::noinline]] bool LookUp(const Cpu &cpu, uint64_t address, uint32_t size, uint64_t key, Recent &r);
  [[gnu::noinline]] void LookUpEdge(Recent &r);
  ImageRecord &RecordFor(const GuestImage &img);
  void Forget();

  static constexpr size_t kRecent = 256;
  struct Recent {
    const Cpu *cpu = nullptr;
    uint64_t key = 0;
    ImageRecord *image = nullptr;
    uint64_t *count = nullptr;
    uint32_t rva = 0, end = 0;
    // The edge into this block from the block that last preceded it.
    ImageRecord *fromImage = nullptr;
    uint32_t fromEnd = 0;
    uint64_t *edgeCount = nullptr;
  };
  struct Last {
    const Cpu *cpu = nullptr;
    ImageRecord *image = nullptr;
    uint32_t end = 0;
  };
  std::vector<std::unique_ptr<ImageRecord>> images_;
  std::unordered_map<const GuestImage *, ImageRecord *> byImage_;
  std::string case_;
  Recent recent_[kRecent];
  Last last_;
};

// Starts recording if BOARD_COVERAGE_DIR is set and no other block observer
// is installed; the record is written when the process exits. Called by
// every Cpu; only the first call looks at the environment.
void StartCoverageRecordingFromEnvironment();

}  // namespace emu
