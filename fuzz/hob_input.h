// Turns fuzz input into a well-formed HOB list: every HOB a non-zero multiple
// of 8 bytes, GUID HOBs long enough for their name, the list terminated. The
// named HOBs the modules look for (and near misses of their names) may land
// anywhere in it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/hob_list.h"

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return (uint16_t)(Byte() | Byte() << 8); }
  uint32_t Dword() { return (uint32_t)Word() | (uint32_t)Word() << 16; }
  void Fill(void *out, size_t n) {
    auto *p = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < n; i++) p[i] = Byte();
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// Appends HOBs until the input runs out. target is the GUID the module under
// test looks for; other is a GUID it must not mistake for it.
inline void BuildFuzzHobs(FuzzInput &in, sim::HobList &hobs, const EFI_GUID &target,
                          const EFI_GUID &other) {
  constexpr unsigned kMaxHobs = 48;
  for (unsigned n = 0; n < kMaxHobs && !in.empty(); n++) {
    uint8_t op = in.Byte();
    uint8_t lengthByte = in.Byte();
    void *hob = nullptr;
    if (op % 4 != 3) {
      EFI_GUID name = op % 4 == 0 ? target : other;
      // A near miss: some of the name's bytes flipped.
      if (op % 4 == 2) {
        uint8_t flips[sizeof name];
        in.Fill(flips, sizeof flips);
        for (size_t i = 0; i < sizeof name; i++) reinterpret_cast<uint8_t *>(&name)[i] ^= flips[i];
      }
      uint16_t length = (uint16_t)(sizeof(EFI_HOB_GUID_TYPE) + 8u * (lengthByte % 97));
      hob = hobs.Create(EFI_HOB_TYPE_GUID_EXTENSION, length);
      if (hob == nullptr) return;
      std::memcpy(&static_cast<EFI_HOB_GUID_TYPE *>(hob)->Name, &name, sizeof name);
      in.Fill(static_cast<uint8_t *>(hob) + sizeof(EFI_HOB_GUID_TYPE),
              length - sizeof(EFI_HOB_GUID_TYPE));
    } else {
      uint16_t type = in.Word();
      // The end marker only ends the list; GUID HOBs are made above.
      if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || type == EFI_HOB_TYPE_GUID_EXTENSION)
        type = EFI_HOB_TYPE_UNUSED;
      uint16_t length = (uint16_t)(8u * (lengthByte % 16 + 1));
      hob = hobs.Create(type, length);
      if (hob == nullptr) return;
      in.Fill(static_cast<uint8_t *>(hob) + sizeof(EFI_HOB_GENERIC_HEADER),
              length - sizeof(EFI_HOB_GENERIC_HEADER));
    }
  }
}

// Stops the fuzzer with a message when a check failed.
#define FUZZ_CHECK(cond, ...)                                   \
  do {                                                          \
    if (!(cond)) {                                              \
      std::fprintf(stderr, "check failed: %s: ", #cond);        \
      std::fprintf(stderr, __VA_ARGS__);                        \
      std::fprintf(stderr, "\n");                               \
      std::abort();                                             \
    }                                                           \
  } while (0)
#define FUZZ_INVARIANT(text)                                                     \
  do {                                                                           \
    std::string failure_ = (text);                                               \
    FUZZ_CHECK(failure_.empty(), "%s", failure_.c_str());                        \
  } while (0)
