/*
 * Decodes x86 guest code with Capstone and keeps the results, so a block or an instruction is
 * disassembled once for its key. The plain handle walks whole blocks for instruction counts,
 * starts and port I/O sites; the second handle, with operand detail on, looks at one instruction's
 * memory operands. Both caches return references into unordered maps, which stay valid while the
 * maps grow because no entry is erased.
 */
#include "sim/emu/block_decoder.h"

#include <capstone/capstone.h>

#include <algorithm>

namespace emu {

BlockDecoder::BlockDecoder(Mode mode) {
  csh handle = 0;
  if (cs_open(CS_ARCH_X86, mode == Mode::X64 ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK)
    throw GuestError("emulator: cannot open the instruction decoder");
  capstone_ = handle;
  if (cs_open(CS_ARCH_X86, mode == Mode::X64 ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK)
    throw GuestError("emulator: cannot open the instruction decoder");
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  detailed_ = handle;
}

BlockDecoder::~BlockDecoder() {
  csh handle = capstone_;
  cs_close(&handle);
  handle = detailed_;
  cs_close(&handle);
}

const BlockDecoder::MemoryUse &BlockDecoder::MemoryOperands(const GuestImage &img, uint64_t address) {
  auto it = uses_.find(address);
  if (it != uses_.end()) return it->second;
  MemoryUse use;
  if (img.Contains(address)) {
    const uint8_t *code = img.host + (address - img.base);
    // An x86 instruction has at most 15 bytes, and the window must not run past the image's
    // mapping.
    size_t avail = std::min<uint64_t>(16, img.base + img.mappedSize - address);
    uint64_t at = address;
    csh handle = detailed_;
    cs_insn *insn = cs_malloc(handle);
    if (cs_disasm_iter(handle, &code, &avail, &at, insn) && insn->detail) {
      use.next = at;
      for (unsigned i = 0; i < insn->detail->x86.op_count; i++) {
        const cs_x86_op &op = insn->detail->x86.operands[i];
        if (op.type == X86_OP_MEM)
          use.operands.push_back({(int)op.mem.base, (int)op.mem.index, op.mem.scale, op.mem.disp, op.size});
      }
    }
    cs_free(insn, 1);
  }
  // An instruction that did not decode is kept too, with no operands and next at 0.
  return uses_.emplace(address, std::move(use)).first->second;
}

const BlockInfo &BlockDecoder::Decode(const GuestImage &img, uint64_t address, uint32_t size) {
  // The size sits above bit 47: address 0x1000 with size 0x20 gives 0x0020000000001000, apart from
  // other sizes at that address.
  uint64_t key = address | (uint64_t)size << 48;
  auto it = blocks_.find(key);
  if (it != blocks_.end()) return it->second;
  BlockInfo info;
  const uint8_t *code = img.host + (address - img.base);
  size_t avail = std::min<uint64_t>(size ? size : 16, img.base + img.mappedSize - address);
  uint64_t at = address;
  csh handle = capstone_;
  cs_insn *insn = cs_malloc(handle);
  // Capstone advances code, avail and at itself; the walk ends at the first bytes it cannot
  // decode.
  while (avail && cs_disasm_iter(handle, &code, &avail, &at, insn)) {
    info.instructions++;
    info.starts.push_back((uint32_t)(insn->address - address));
    switch (insn->id) {
      case X86_INS_PAUSE: info.pauses++; break;
      case X86_INS_IN: case X86_INS_OUT:
      case X86_INS_INSB: case X86_INS_INSW: case X86_INS_INSD:
      case X86_INS_OUTSB: case X86_INS_OUTSW: case X86_INS_OUTSD:
        info.ioSites.push_back(insn->address);
        break;
      default: break;
    }
  }
  cs_free(insn, 1);
  // Bytes the decoder does not know still run as one instruction at least.
  if (!info.instructions) {
    info.instructions = 1;
    // Through reads starts.back(), so starts must not stay empty.
    info.starts.push_back(0);
  }
  return blocks_.emplace(key, std::move(info)).first->second;
}

}  // namespace emu
