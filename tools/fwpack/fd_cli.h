// The image commands of fwpack: listing a whole firmware image and placing
// firmware files into one of its volumes.
#pragma once
#include <CLI/CLI.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "fd.h"

namespace fw {

// Prints the listing of `path` when it holds a firmware image and returns
// true; false when it is something else (a single firmware file). Faults throw.
bool InspectImageFile(const std::string &path, std::ostream &out);

class InsertCommand {
 public:
  explicit InsertCommand(CLI::App &app);
  explicit operator bool() const { return bool(*command_); }
  // Writes the output only when the rebuilt image reads back; faults throw.
  int Run() const;

 private:
  CLI::App *command_;
  std::string image_, output_, volume_;
  std::vector<std::string> files_;
  bool apriori_ = false;
  unsigned preset_ = 1;
};

}  // namespace fw
