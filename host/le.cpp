#include "host/le.h"

#include <string>

#include "host/hex.h"

namespace host {

void Need(const Bytes &b, size_t offset, size_t width, const char *what) {
  if (offset > b.size() || width > b.size() - offset)
    throw FormatError(std::string(what) + " at offset " + host::Hex(offset) + " runs past the end (" +
                          std::to_string(b.size()) + " bytes)",
                      what, offset);
}

namespace {

uint64_t ReadLe(const Bytes &b, size_t offset, size_t width, const char *what) {
  Need(b, offset, width, what);
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v |= uint64_t(b[offset + i]) << (8 * i);
  return v;
}

void WriteLe(Bytes &b, size_t offset, size_t width, uint64_t v) {
  Need(b, offset, width, "write");
  for (size_t i = 0; i < width; i++) b[offset + i] = uint8_t(v >> (8 * i));
}

}  // namespace

uint8_t Read8(const Bytes &b, size_t offset, const char *what) { return uint8_t(ReadLe(b, offset, 1, what)); }
uint16_t Read16(const Bytes &b, size_t offset, const char *what) { return uint16_t(ReadLe(b, offset, 2, what)); }
uint32_t Read32(const Bytes &b, size_t offset, const char *what) { return uint32_t(ReadLe(b, offset, 4, what)); }
uint64_t Read64(const Bytes &b, size_t offset, const char *what) { return ReadLe(b, offset, 8, what); }
void Write16(Bytes &b, size_t offset, uint16_t v) { WriteLe(b, offset, 2, v); }
void Write32(Bytes &b, size_t offset, uint32_t v) { WriteLe(b, offset, 4, v); }
void Write64(Bytes &b, size_t offset, uint64_t v) { WriteLe(b, offset, 8, v); }

}  // namespace host
