// The mutation tool (tools/mutate/mutants.py) and the emulator (emu::SymbolMap)
// read the functions of an image from its linker map by rules of their own;
// on every built map they must find the same functions: the same starts and
// sizes, and the same names, apart from the anonymous-namespace qualifier the
// mutation tool's tables leave out.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/build_paths.h"
#include "host/file_io.h"
#include "sim/emu/guest_image.h"
#include "tests/support/run_program.h"

namespace {

struct Found {
  uint32_t rva, size;
  std::string name;
};

// What mutants.parse_map finds in a map: "RVA SIZE NAME" a line.
std::vector<Found> MutationToolFunctions(const std::string &mapPath) {
  const std::string script =
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import mutants\n"
      "for f in mutants.parse_map(sys.argv[2], open(sys.argv[2]).read()):\n"
      "    print(f.rva, f.size, f.name)\n";
  testsupport::ProgramRun r = testsupport::RunProgram(host::kPython3, {"-c", script, host::kMutateDir, mapPath});
  EXPECT_EQ(r.exit, 0) << r.err;
  std::vector<Found> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    Found f;
    in >> f.rva >> f.size;
    std::getline(in >> std::ws, f.name);
    out.push_back(f);
  }
  return out;
}

std::string WithoutAnonymousNamespace(std::string name) {
  const std::string prefix = "`anonymous namespace'::";
  for (size_t at; (at = name.find(prefix)) != std::string::npos;) name.erase(at, prefix.size());
  return name;
}

TEST(MapFunctions, MutationToolAndEmulatorFindTheSameOnTheBuiltMaps) {
  for (const char *image : {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"}) {
    SCOPED_TRACE(image);
    const std::string mapPath = std::string(host::kImageDir) + "/" + image + ".map";
    std::vector<uint8_t> text = host::ReadInput(mapPath);
    const emu::SymbolMap map = emu::SymbolMap::Parse(std::string(text.begin(), text.end()));
    const std::vector<Found> tool = MutationToolFunctions(mapPath);
    ASSERT_GE(map.Functions().size(), 3u);
    ASSERT_EQ(tool.size(), map.Functions().size());
    for (size_t i = 0; i < tool.size(); i++) {
      const auto &f = map.Functions()[i];
      EXPECT_EQ(tool[i].rva, f.rva) << f.name;
      EXPECT_EQ(tool[i].size, f.size) << f.name;
      // Names folded into one body are joined by " = "; the tool keeps one of them.
      std::string names = " = " + WithoutAnonymousNamespace(f.name) + " = ";
      EXPECT_NE(names.find(" = " + tool[i].name + " = "), std::string::npos) << tool[i].name << " / " << f.name;
    }
  }
}

}  // namespace
