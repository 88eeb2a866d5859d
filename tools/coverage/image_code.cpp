#include "image_code.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <map>
#include <set>

#include "host/file_io.h"
#include "host/linker_map.h"
#include "host/hex.h"
#include "host/pe_image.h"
#include "sim/emu/coverage_record.h"
#include "sim/emu/guest_image.h"

namespace cov {

using host::Hex;

namespace {

// One capstone handle with operand details, closed on every way out.
class Decoder {
 public:
  explicit Decoder(bool x64) {
    if (cs_open(CS_ARCH_X86, x64 ? CS_MODE_64 : CS_MODE_32, &handle_) != CS_ERR_OK)
      throw std::runtime_error("cannot open the instruction decoder");
    cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
    insn_ = cs_malloc(handle_);
  }
  ~Decoder() {
    cs_free(insn_, 1);
    cs_close(&handle_);
  }
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  // Decodes the instruction at `rva` from bytes that end at `limit`.
  const cs_insn *At(const std::vector<uint8_t> &image, uint32_t rva, uint32_t limit) {
    const uint8_t *code = image.data() + rva;
    size_t size = limit - rva;
    uint64_t address = rva;
    return cs_disasm_iter(handle_, &code, &size, &address, insn_) ? insn_ : nullptr;
  }
  bool In(const cs_insn *insn, cs_group_type group) const { return cs_insn_group(handle_, insn, group); }

 private:
  csh handle_ = 0;
  cs_insn *insn_ = nullptr;
};

// The direct target of a branch or call, if its operand is an immediate.
bool DirectTarget(const cs_insn *insn, uint32_t &target) {
  const cs_x86 &x = insn->detail->x86;
  if (x.op_count != 1 || x.operands[0].type != X86_OP_IMM) return false;
  target = (uint32_t)x.operands[0].imm;
  return true;
}

}  // namespace

const Function *ImageCode::FunctionAt(uint32_t rva) const {
  auto it = std::upper_bound(functions.begin(), functions.end(), rva,
                             [](uint32_t r, const Function &f) { return r < f.rva; });
  if (it == functions.begin()) return nullptr;
  --it;
  return rva - it->rva < it->size ? &*it : nullptr;
}

std::string Describe(const ImageCode &image, uint32_t rva) {
  const Function *f = image.FunctionAt(rva);
  return f ? f->name + "+" + Hex(rva - f->rva) : Hex(rva);
}

ImageCode AnalyseImage(const std::string &imagePath, const std::string &mapPath) {
  host::PeImage pe;
  try {
    pe = host::ParsePe(host::ReadInput(imagePath, host::MAX_PE_FILE_BYTES));
  } catch (const host::InputError &e) {
    throw InputError(e.what());
  } catch (const std::exception &e) {
    throw InputError(imagePath + ": damaged image: " + e.what());
  }
  if (pe.machine != host::MACHINE_I386 && pe.machine != host::MACHINE_X64)
    throw InputError(imagePath + ": machine type " + Hex(pe.machine) + " is neither IA32 nor X64");
  std::vector<uint8_t> laid;
  try {
    laid = pe.Load(pe.imageBase);
  } catch (const std::exception &e) {
    throw InputError(imagePath + ": damaged image: " + e.what());
  }

  emu::SymbolMap map;
  try {
    auto bytes = host::ReadInput(mapPath, host::MAX_MAP_BYTES);
    map = emu::SymbolMap::Parse(std::string(bytes.begin(), bytes.end()));
  } catch (const host::InputError &e) {
    throw InputError(e.what());
  }
  try {
    emu::CheckMap(map, pe, mapPath, imagePath);
  } catch (const host::FormatError &e) {
    throw InputError(e.what());
  }

  ImageCode image;
  image.name = imagePath.substr(imagePath.rfind('/') + 1);
  image.machine = pe.machine;
  image.fileSize = pe.file.size();
  image.fileHash = emu::ImageHash(pe.file);
  for (auto &s : pe.sections)
    if (s.Executable())
      image.code.push_back({s.virtualAddress, uint32_t(std::min<uint64_t>(
                                                   pe.sizeOfImage, uint64_t(s.virtualAddress) +
                                                                       std::max(s.virtualSize, s.rawSize)))});
  std::set<uint32_t> starts;
  for (auto &f : map.Functions()) {
    Function fn;
    fn.name = f.name;
    fn.rva = f.rva;
    fn.size = f.size;
    image.functions.push_back(std::move(fn));
    starts.insert(f.rva);
  }

  Decoder decoder(pe.machine == host::MACHINE_X64);
  for (Function &fn : image.functions) {
    const uint32_t end = fn.rva + fn.size;
    auto fail = [&](uint32_t at, const std::string &what) {
      throw InputError(imagePath + " does not match " + mapPath + " (or is damaged): " + fn.name + "+" +
                       Hex(at - fn.rva) + ": " + what);
    };
    std::map<uint32_t, Instruction> decoded;
    std::set<uint32_t> leaders{fn.rva};
    std::set<uint32_t> ends;  // instructions after which control does not fall through
    std::vector<uint32_t> work{fn.rva};
    auto jumpInside = [&](uint32_t from, uint32_t target, const char *kind) {
      if (target >= fn.rva && target < end) {
        leaders.insert(target);
        work.push_back(target);
        return;
      }
      if (!starts.count(target))
        fail(from, std::string(kind) + " to " + Hex(target) + ", neither inside the function nor a function's start");
    };
    while (!work.empty()) {
      uint32_t at = work.back();
      work.pop_back();
      while (!decoded.count(at)) {
        if (at >= end) fail(at, "the code runs past the function's end");
        auto next = decoded.upper_bound(at);
        if (next != decoded.begin()) {
          auto before = std::prev(next);
          if (before->first + before->second.size > at) fail(at, "a jump into the middle of an instruction");
        }
        const cs_insn *insn = decoder.At(laid, at, end);
        if (!insn) fail(at, "bytes that decode to no instruction inside the function");
        if (next != decoded.end() && at + insn->size > next->first)
          fail(at, "an instruction that overlaps the one at " + Hex(next->first - fn.rva));
        Instruction ins{at, (uint8_t)insn->size,
                        std::string(insn->mnemonic) + (insn->op_str[0] ? " " : "") + insn->op_str};
        const uint32_t after = at + insn->size;
        uint32_t target = 0;
        bool direct = DirectTarget(insn, target);
        bool stop = false;
        if (direct && (decoder.In(insn, CS_GRP_JUMP) || decoder.In(insn, CS_GRP_CALL)))
          ins.text += " <" + Describe(image, target) + ">";
        if (insn->id == X86_INS_JMP || insn->id == X86_INS_LJMP) {
          if (direct)
            jumpInside(at, target, "a jump");
          else
            fn.notes.push_back("indirect jump at +" + Hex(at - fn.rva) + ": its targets are not decoded");
          stop = true;
        } else if (decoder.In(insn, CS_GRP_JUMP)) {
          if (!direct) fail(at, "a conditional branch without a direct target");
          jumpInside(at, target, "a conditional branch");
          leaders.insert(after);
          fn.branches.push_back({at, after, target});
        } else if (decoder.In(insn, CS_GRP_CALL)) {
          if (direct && !starts.count(target)) fail(at, "a call to " + Hex(target) + ", which is no function's start");
          // A call that does not return may end the function.
          if (after >= end) stop = true;
        } else if (decoder.In(insn, CS_GRP_RET) || decoder.In(insn, CS_GRP_IRET) || insn->id == X86_INS_UD2 ||
                   insn->id == X86_INS_INT3) {
          stop = true;
        }
        decoded.emplace(at, std::move(ins));
        if (stop) {
          ends.insert(at);
          break;
        }
        at = after;
      }
    }
    std::sort(fn.branches.begin(), fn.branches.end(), [](const Branch &a, const Branch &b) { return a.site < b.site; });
    std::map<uint32_t, int> branchAt;
    for (size_t i = 0; i < fn.branches.size(); i++) branchAt[fn.branches[i].site] = (int)i;
    for (auto &[rva, ins] : decoded) {
      bool starts_block = fn.blocks.empty() || leaders.count(rva) || fn.blocks.back().end != rva ||
                          fn.blocks.back().branch >= 0 || ends.count(fn.instructions.back().rva);
      if (starts_block) fn.blocks.push_back({rva, rva, fn.instructions.size(), 0, -1});
      Block &b = fn.blocks.back();
      b.end = rva + ins.size;
      b.instructionCount++;
      if (auto br = branchAt.find(rva); br != branchAt.end()) b.branch = br->second;
      fn.instructions.push_back(ins);
    }
  }
  return image;
}

}  // namespace cov
