#include "inputs.h"

#include <map>

#include "host/file_io.h"

namespace fw {

void RefuseRepeats(const std::vector<std::string> &paths) {
  std::map<host::FileId, const std::string *> seen;
  for (const std::string &path : paths) {
    std::optional<host::FileId> id = host::IdentifyFile(path);
    if (!id) continue;
    auto [first, fresh] = seen.emplace(*id, &path);
    if (!fresh)
      throw host::InputError(host::ShowPath(path) + ": the same file as " + host::ShowPath(*first->second) +
                             ", named twice");
  }
}

}  // namespace fw
