#include "guid.h"

#include <cstdio>
#include <stdexcept>

#include "board/guids.h"
#include "file_io.h"
#include "uefi/dxe.h"
#include "uefi/pcd.h"
#include "uefi/pei.h"
#include "uefi/smbios.h"

namespace fw {

namespace {

Guid FromEfi(const EFI_GUID &g) {
  Guid out;
  for (int i = 0; i < 4; i++) out.bytes[i] = uint8_t(g.Data1 >> (8 * i));
  for (int i = 0; i < 2; i++) out.bytes[4 + i] = uint8_t(g.Data2 >> (8 * i));
  for (int i = 0; i < 2; i++) out.bytes[6 + i] = uint8_t(g.Data3 >> (8 * i));
  for (int i = 0; i < 8; i++) out.bytes[8 + i] = g.Data4[i];
  return out;
}

struct Named {
  const char *name;
  Guid guid;
};

// The interfaces this board's modules wait for, install or are ordered
// against, so that expressions and inspection output can use their names.
const Named *KnownGuids(size_t &count) {
  static const Named table[] = {
      {"gEfiPeiReadOnlyVariable2PpiGuid", FromEfi(gEfiPeiReadOnlyVariable2PpiGuid)},
      {"gEfiVariableArchProtocolGuid", *ParseGuid("1E5668E2-8481-11D4-BCF1-0080C73C8881")},
      {"gEfiVariableWriteArchProtocolGuid", *ParseGuid("6441F818-6362-4E44-B570-7DBA31DD2453")},
      {"gEfiSmbiosProtocolGuid", FromEfi(gEfiSmbiosProtocolGuid)},
      {"gPcdProtocolGuid", FromEfi(gPcdProtocolGuid)},
      {"gBoardInfoPpiGuid", FromEfi(gBoardInfoPpiGuid)},
      {"gOnboardLanMacProtocolGuid", FromEfi(gOnboardLanMacProtocolGuid)},
      {"gSmbiosEditProtocolGuid", FromEfi(gSmbiosEditProtocolGuid)},
      {"gPlatformFlagsProtocolGuid", FromEfi(gPlatformFlagsProtocolGuid)},
      {"gSetupItemProtocolGuid", FromEfi(gSetupItemProtocolGuid)},
  };
  count = sizeof table / sizeof table[0];
  return table;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Guid> ParseGuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  // Digit pairs in text order; the first three fields are stored little-endian.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  uint8_t textBytes[16];
  size_t pos = 0;
  for (int i = 0; i < 16; i++) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return std::nullopt;
      pos++;
    }
    int hi = HexDigit(text[pos]), lo = HexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    textBytes[i] = uint8_t(hi << 4 | lo);
    pos += 2;
  }
  Guid g;
  for (int i = 0; i < 16; i++) g.bytes[order[i]] = textBytes[i];
  return g;
}

std::string ToString(const Guid &g) {
  const auto &b = g.bytes;
  char text[40];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return text;
}

Guid GuidFromToken(std::string_view token) {
  if (auto g = ParseGuid(token)) return *g;
  size_t count;
  const Named *table = KnownGuids(count);
  for (size_t i = 0; i < count; i++)
    if (token == table[i].name) return table[i].guid;
  throw std::invalid_argument(Quote(token) + " is neither a GUID nor a known GUID name");
}

std::string GuidText(const Guid &guid) {
  size_t count;
  const Named *table = KnownGuids(count);
  for (size_t i = 0; i < count; i++)
    if (table[i].guid == guid) return table[i].name;
  return ToString(guid);
}

}  // namespace fw
