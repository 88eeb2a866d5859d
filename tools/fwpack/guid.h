// The GUIDs packaging knows by name, on top of the registry form (guid_text.h).
#pragma once
#include <string>
#include <string_view>

#include "host/guid_text.h"

namespace fw {

using host::Guid;
using host::ParseGuid;
using host::ToString;

// A GUID given by registry form or by one of the known names; throws
// std::invalid_argument naming the token otherwise.
Guid GuidFromToken(std::string_view token);
// The known name of a GUID, or its registry form.
std::string GuidText(const Guid &guid);

}  // namespace fw
