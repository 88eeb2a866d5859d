// Malformed or unsupported input to a host tool. The message names the fault
// and where it is; the firmware-file-system parser's FormatFault adds the
// input, the place and the kind of fault on top.
#pragma once
#include <stdexcept>

namespace host {

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace host
