#include "guid.h"

#include <cstdio>
#include <stdexcept>

#include "board/guids.h"
#include "host/file_io.h"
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

}  // namespace

Guid GuidFromToken(std::string_view token) {
  if (auto g = ParseGuid(token)) return *g;
  size_t count;
  const Named *table = KnownGuids(count);
  for (size_t i = 0; i < count; i++)
    if (token == table[i].name) return table[i].guid;
  throw std::invalid_argument(host::Quote(token) + " is neither a GUID nor a known GUID name");
}

std::string GuidText(const Guid &guid) {
  size_t count;
  const Named *table = KnownGuids(count);
  for (size_t i = 0; i < count; i++)
    if (table[i].guid == guid) return table[i].name;
  return ToString(guid);
}

}  // namespace fw
