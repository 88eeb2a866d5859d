// What the fuzz targets that run the firmware images share: finding and
// checking the images, handing the blocks the guest runs to libFuzzer as
// coverage, and reporting a finding with the image, function and offset.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/build_paths.h"
#include "host/format_error.h"
#include "sim/emu/cpu.h"
#include "sim/emu/guest_image.h"

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t *start, uint8_t *stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t *start, const uintptr_t *end);
extern "C" void __sanitizer_cov_trace_cmp4(uint32_t a, uint32_t b);
extern "C" void __sanitizer_cov_trace_cmp8(uint64_t a, uint64_t b);

namespace imgfuzz {

// Exit status of a run that cannot start: images missing, damaged or not
// matching their maps.
constexpr int kBadImages = 2;

[[noreturn]] inline void Refuse(const std::string &line) {
  std::fprintf(stderr, "image fuzz: %s\n", line.c_str());
  std::exit(kBadImages);
}

// The images' folder: $BOARD_IMAGE_DIR, else images/ beside the program (an
// OSS-Fuzz style $OUT), else the main build's build/images.
inline std::string ImageDir() {
  if (const char *dir = std::getenv("BOARD_IMAGE_DIR"); dir && *dir) return dir;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string exe(self, (size_t)n);
    std::string beside = exe.substr(0, exe.rfind('/') + 1) + "images";
    if (access((beside + "/BoardInitPei.efi").c_str(), R_OK) == 0) return beside;
  }
  return host::kImageDir;
}

// Checks an image and its map before a run: the image loads for its slot,
// the map is there (it names the functions in a finding) and is this image's
// (emu::CheckMap), and a debug twin beside it is its twin (emu::LinesFor).
// Any failure ends the program with one line and kBadImages.
inline void CheckImage(const std::string &path, uint16_t machine) {
  host::PeImage image;
  try {
    image = emu::ReadImage(path, machine);
  } catch (const emu::LoadError &e) {
    Refuse(e.what());
  }
  const std::string mapPath = emu::MapPathFor(path);
  if (access(mapPath.c_str(), F_OK) != 0)
    Refuse(mapPath + ": cannot open the linker map (it names the functions in a finding)");
  try {
    emu::MapFor(image, path);
    emu::LinesFor(image, path);
  } catch (const host::FormatError &e) {
    Refuse(e.what());
  }
}

// Block coverage of the images as libFuzzer's extra counters: one 8-bit
// counter per byte of each image, bumped when a block starts there. The PC
// table beside it holds image offsets with no flags (libFuzzer needs one
// entry per counter and never symbolises them).
class ImageCoverage : public emu::Cpu::BlockObserver, public emu::Cpu::CompareObserver {
 public:
  // Hands the guest's compares to libFuzzer as its own (their operands go into
  // the mutation dictionary): set up before the engine is made.
  ImageCoverage() { emu::Cpu::compareObserver = this; }
  void Compare(uint64_t address, uint64_t a, uint64_t b, unsigned bits) override {
    bool inImage = false;
    for (auto &r : regions_) inImage = inImage || r.image->Contains(address);
    if (!inImage) return;
    if (bits == 64)
      __sanitizer_cov_trace_cmp8(a, b);
    else
      __sanitizer_cov_trace_cmp4((uint32_t)a, (uint32_t)b);
  }
  // Registers the images' counters; call once, before the first input.
  void Register(const std::vector<const emu::GuestImage *> &images) {
    for (auto *image : images) {
      Region r{image, image->mappedSize, std::make_unique<uint8_t[]>(image->mappedSize),
               std::make_unique<uintptr_t[]>(2 * image->mappedSize)};
      for (uint64_t i = 0; i < image->mappedSize; i++) {
        r.pcs[2 * i] = (uintptr_t)(image->base + i);
        r.pcs[2 * i + 1] = 0;
      }
      __sanitizer_cov_8bit_counters_init(r.counters.get(), r.counters.get() + r.size);
      __sanitizer_cov_pcs_init(r.pcs.get(), r.pcs.get() + 2 * r.size);
      regions_.push_back(std::move(r));
    }
    emu::Cpu::blockObserver = this;
  }
  void Block(const emu::Cpu &, uint64_t address, uint32_t) override {
    if (last_ && last_->image->Contains(address)) {
      last_->counters[address - last_->image->base]++;
      return;
    }
    for (auto &r : regions_)
      if (r.image->Contains(address)) {
        last_ = &r;
        r.counters[address - r.image->base]++;
        return;
      }
  }

 private:
  struct Region {
    const emu::GuestImage *image;
    uint64_t size;
    std::unique_ptr<uint8_t[]> counters;
    std::unique_ptr<uintptr_t[]> pcs;
  };
  std::vector<Region> regions_;
  Region *last_ = nullptr;
};

// libFuzzer's check for a leak after each input that allocated more than it
// freed is off unless asked for: Unicorn rebuilds its memory map (and keeps
// part of it) whenever guest memory is mapped or unmapped, which every input
// does, so the check would run after every input at a hundred times its cost.
// Leaks are still looked for at exit, and one that grows per input meets the
// RSS limit.
inline void LeakCheckOffByDefault(int *argc, char ***argv) {
  for (int i = 1; i < *argc; i++)
    if (std::string((*argv)[i]).rfind("-detect_leaks=", 0) == 0) return;
  static std::vector<char *> args;
  args.assign(*argv, *argv + *argc);
  static char flag[] = "-detect_leaks=0";
  args.push_back(flag);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
}

// A finding: one block of text on stderr, then the abort libFuzzer reports
// as a crash and keeps the input for.
[[noreturn]] inline void Finding(const std::string &what) {
  std::fprintf(stderr, "image fuzz finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The last accesses and calls of a traced run with the place in the guest
// each came from, for a finding that is not a fault at one instruction.
// $BOARD_FUZZ_STEPS sets how many (8 by default).
template <class OriginFn>
std::string LastSteps(const sim::Trace &trace, OriginFn originOf) {
  size_t count = 8;
  if (const char *steps = std::getenv("BOARD_FUZZ_STEPS")) count = std::strtoul(steps, nullptr, 10);
  std::string out;
  size_t first = trace.size() > count ? trace.size() - count : 0;
  for (size_t i = first; i < trace.size(); i++) {
    out += "\n    " + trace[i].ToString();
    if (!trace[i].origin) continue;
    std::optional<sim::Origin> from = originOf(trace[i].origin);
    out += "  from " + (from ? from->ToString() : emu::Hex(trace[i].origin));
  }
  return out;
}

}  // namespace imgfuzz
