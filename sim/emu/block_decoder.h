// What the guest runs, block by block: each translated block of image code
// decoded once with Capstone and kept, for the counts the block hook keeps
// (instructions, pauses) and the places of its port I/O, which Unicorn does
// not give with the access.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sim/emu/engine.h"
#include "sim/emu/guest_image.h"

namespace emu {

struct BlockInfo {
  uint32_t instructions = 0;
  uint32_t pauses = 0;
  std::vector<uint64_t> ioSites;  // IN/OUT instructions, in order
  std::vector<uint32_t> starts;   // each instruction's offset in the block, in order
  // Instructions of the block up to the one at `offset`, that one included
  // (all of them for an offset at or past the block's end).
  uint32_t Through(uint64_t offset) const {
    if (offset >= starts.back()) return instructions;
    return (uint32_t)(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
  }
};

class BlockDecoder {
 public:
  explicit BlockDecoder(Mode mode);
  ~BlockDecoder();
  BlockDecoder(const BlockDecoder &) = delete;
  BlockDecoder &operator=(const BlockDecoder &) = delete;

  // The block of `size` bytes at `address` in `image` (size 0: one instruction).
  const BlockInfo &Decode(const GuestImage &image, uint64_t address, uint32_t size);
  // The memory operands of the instruction at `address` (none when it has
  // none or cannot be decoded): the emulator hands an access to the cores'
  // memory over in aligned pieces, and the operand says which bytes the
  // instruction itself reads.
  struct MemoryOperand {
    int base = 0, index = 0;  // Capstone's register ids, 0 for none
    int scale = 1;
    int64_t disp = 0;
    unsigned size = 0;
  };
  struct MemoryUse {
    std::vector<MemoryOperand> operands;
    uint64_t next = 0;  // the address after the instruction (RIP-relative operands)
  };
  const MemoryUse &MemoryOperands(const GuestImage &image, uint64_t address);

 private:
  size_t capstone_ = 0;  // csh
  size_t detailed_ = 0;  // csh with operand details, for MemoryOperands
  std::unordered_map<uint64_t, BlockInfo> blocks_;  // by address | size << 48
  std::unordered_map<uint64_t, MemoryUse> uses_;
};

}  // namespace emu
