// The inputs a command names: each file is read once, however often and
// under whatever names it is named.
#pragma once
#include <string>
#include <vector>

namespace fw {

// Throws host::InputError "PATH: the same file as EARLIER, named twice" for
// a path that names a file an earlier one names (a link, another spelling),
// before anything is read; paths that name nothing pass (reading them fails).
void RefuseRepeats(const std::vector<std::string> &paths);

}  // namespace fw
