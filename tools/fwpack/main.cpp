// fwpack: dependency expressions, TE images, firmware files, their inspection
// and the size report.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "depex.h"
#include "fd_cli.h"
#include "ffs.h"
#include "package.h"
#include "pe_image.h"
#include "size_report.h"

namespace {

uint64_t Number(const std::string &text) {
  size_t used = 0;
  uint64_t v = std::stoull(text, &used, 0);
  if (used != text.size()) throw std::invalid_argument("'" + text + "' is not a number");
  return v;
}

std::map<std::string, std::string> Pairs(const std::vector<std::string> &items, const char *option) {
  std::map<std::string, std::string> out;
  for (const std::string &item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) throw std::invalid_argument(std::string(option) + " wants FILE=VALUE, not '" + item + "'");
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

int Inspect(const std::vector<std::string> &paths) {
  int failed = 0;
  for (const std::string &path : paths) {
    try {
      if (fw::InspectImageFile(path, std::cout)) continue;
      fw::FfsFile f = fw::ParseFfs(pe::ReadFile(path));
      std::cout << path << ": " << fw::Describe(f);
    } catch (const std::exception &e) {
      std::cerr << path << ": " << e.what() << "\n";
      failed = 1;
    }
  }
  return failed;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Packages firmware images for a platform's firmware volumes."};
  app.require_subcommand(1);

  auto *depex = app.add_subcommand("depex", "Compile a dependency expression");
  std::string depexKind = "dxe", expression, output;
  depex->add_option("--kind", depexKind, "pei or dxe")->check(CLI::IsMember({"pei", "dxe"}));
  depex->add_option("expression", expression, "e.g. \"gEfiVariableArchProtocolGuid AND TRUE\"")->required();
  depex->add_option("-o,--output", output)->required();

  auto *te = app.add_subcommand("te", "Write the TE form of a PE image");
  std::string input;
  te->add_option("input", input)->required();
  te->add_option("-o,--output", output)->required();

  auto *compact = app.add_subcommand("compact", "Drop the DOS program between the DOS and PE headers");
  compact->add_option("input", input)->required();
  compact->add_option("output", output)->required();

  auto *ffs = app.add_subcommand("ffs", "Write a firmware file for one module");
  std::string type, guid, name, version = "1.0", depexFile, base;
  unsigned build = 0;
  bool teForm = false;
  ffs->add_option("--type", type)->required()->check(CLI::IsMember({"peim", "driver"}));
  ffs->add_option("--guid", guid, "file GUID")->required();
  ffs->add_option("--name", name, "module name for the user-interface section")->required();
  ffs->add_option("--version", version);
  ffs->add_option("--build", build, "build number of the version section")->check(CLI::Range(0, 0xFFFF));
  ffs->add_option("--depex", depexFile, "compiled dependency expression")->required();
  ffs->add_option("--image", input, "PE32/PE32+ image")->required();
  ffs->add_flag("--te", teForm, "carry the image in its TE form");
  ffs->add_option("--xip-base", base, "flash address of the file: rebase the image to run in place there");
  ffs->add_option("-o,--output", output)->required();

  auto *inspect = app.add_subcommand("inspect", "Print what firmware files hold and check them");
  std::vector<std::string> paths;
  inspect->add_option("files", paths)->required();

  fw::InsertCommand insert(app);

  auto *size = app.add_subcommand("size", "Report the bytes of images and files");
  std::vector<std::string> goals, maps, reportFiles;
  size->add_option("files", reportFiles)->required();
  size->add_option("--goal", goals, "FILE=BYTES");
  size->add_option("--map", maps, "IMAGE=LINKER_MAP");
  std::string reportOutput;
  size->add_option("-o,--output", reportOutput, "write the report to a file instead");

  CLI11_PARSE(app, argc, argv);
  try {
    if (*depex) {
      auto kind = depexKind == "pei" ? fw::DepexKind::Pei : fw::DepexKind::Dxe;
      pe::WriteFile(output, fw::CompileDepex(expression, kind));
    } else if (*te) {
      pe::WriteFile(output, pe::MakeTe(pe::ParsePe(pe::ReadFile(input))));
    } else if (*compact) {
      pe::WriteFile(output, pe::CompactHeaders(pe::ParsePe(pe::ReadFile(input))));
    } else if (*ffs) {
      fw::PackageInput package;
      auto g = fw::ParseGuid(guid);
      if (!g) throw std::invalid_argument("'" + guid + "' is not a GUID");
      package.guid = *g;
      package.fileType = type == "peim" ? fw::FV_FILETYPE_PEIM : fw::FV_FILETYPE_DRIVER;
      package.name = name;
      package.version = version;
      package.build = uint16_t(build);
      package.depex = pe::ReadFile(depexFile);
      package.image = pe::ReadFile(input);
      package.te = teForm;
      if (!base.empty()) package.xipBase = Number(base);
      pe::WriteFile(output, fw::PackageModule(package));
    } else if (*inspect) {
      return Inspect(paths);
    } else if (insert) {
      return insert.Run();
    } else if (*size) {
      fw::SizeReportInput in;
      in.files = reportFiles;
      for (auto &[file, bytes] : Pairs(goals, "--goal")) in.goals[file] = Number(bytes);
      in.maps = Pairs(maps, "--map");
      std::string report = fw::SizeReport(in);
      if (reportOutput.empty())
        std::cout << report;
      else
        pe::WriteFile(reportOutput, pe::Bytes(report.begin(), report.end()));
    }
  } catch (const std::exception &e) {
    std::cerr << "fwpack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
