// Little-endian fields as firmware formats store them: checked access to a
// byte vector that throws FormatError instead of reading past the end, and
// unchecked access for callers that have checked the bounds themselves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/format_error.h"

namespace host {

using Bytes = std::vector<uint8_t>;

// Throws FormatError naming `what` unless [offset, offset + width) lies in `b`.
void Need(const Bytes &b, size_t offset, size_t width, const char *what);
uint8_t Read8(const Bytes &b, size_t offset, const char *what);
uint16_t Read16(const Bytes &b, size_t offset, const char *what);
uint32_t Read32(const Bytes &b, size_t offset, const char *what);
uint64_t Read64(const Bytes &b, size_t offset, const char *what);
void Write16(Bytes &b, size_t offset, uint16_t v);
void Write32(Bytes &b, size_t offset, uint32_t v);
void Write64(Bytes &b, size_t offset, uint64_t v);

inline uint16_t Rd16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Rd24(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }
inline uint32_t Rd32(const uint8_t *p) { return Rd24(p) | uint32_t(p[3]) << 24; }
inline uint64_t Rd64(const uint8_t *p) { return Rd32(p) | uint64_t(Rd32(p + 4)) << 32; }
inline void Wr16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline void Wr24(uint8_t *p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16); }
inline void Wr32(uint8_t *p, uint32_t v) { Wr24(p, v), p[3] = uint8_t(v >> 24); }
inline void Wr64(uint8_t *p, uint64_t v) { Wr32(p, uint32_t(v)), Wr32(p + 4, uint32_t(v >> 32)); }

}  // namespace host
