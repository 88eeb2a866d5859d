#include "tools/bench/bare_loop.h"

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {
uint32_t AnswerIn(uc_engine *, uint32_t, int, void *) { return 0x123456; }
}  // namespace

double BareUnicornPollNs(uint32_t iterations) {
  // mov ecx, N; mov edx, 0x1808; L: in eax, dx; pause; dec ecx; jnz L; hlt
  uint8_t code[] = {0xB9, 0, 0, 0, 0, 0xBA, 0x08, 0x18, 0, 0, 0xED, 0xF3, 0x90, 0xFF, 0xC9, 0x75, 0xF9, 0xF4};
  std::memcpy(code + 1, &iterations, 4);
  constexpr uint64_t kBase = 0x10000;
  uc_engine *uc = nullptr;
  if (uc_open(UC_ARCH_X86, UC_MODE_64, &uc) != UC_ERR_OK) throw std::runtime_error("uc_open failed");
  uc_mem_map(uc, kBase, 0x1000, UC_PROT_READ | UC_PROT_EXEC);
  uc_mem_write(uc, kBase, code, sizeof code);
  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_INSN, (void *)&AnswerIn, nullptr, 1, 0, UC_X86_INS_IN);
  auto start = std::chrono::steady_clock::now();
  uc_err err = uc_emu_start(uc, kBase, kBase + sizeof code - 1, 0, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uc_close(uc);
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("bare loop: ") + uc_strerror(err));
  return seconds * 1e9 / iterations;
}

}  // namespace bench
