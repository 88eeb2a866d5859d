// fwpack: dependency expressions, TE images, firmware files, their inspection
// and the size report.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "depex.h"
#include "exit_codes.h"
#include "fd_cli.h"
#include "fd_json.h"
#include "ffs.h"
#include "host/file_io.h"
#include "host/linker_map.h"
#include "inputs.h"
#include "option_checks.h"
#include "package.h"
#include "host/pe_image.h"
#include "size_report.h"

namespace {

using fw::NonEmpty;
using fw::NumberIn;
using host::UsageError;

const char kExitCodes[] =
    "Exit status: 0 done; 1 an input file is missing, unreadable, malformed or refused;\n"
    "2 the command line is wrong (subcommand, option or value); 3 an output could not be\n"
    "written (nothing is left half-written); 4 the image cannot take the change (insert,\n"
    "replace, remove, extract: a GUID it does not hold, no room even after growing a\n"
    "nested volume, a section around the change that fwpack cannot rebuild).";

// Inputs of any one kind above these sizes are damage, not data.
constexpr size_t MAX_DEPEX_FILE = 1 << 20;
constexpr size_t MAX_TEXT_OPTION = 256;

// Printable ASCII that goes into a UTF-16 section as it is.
CLI::Validator SectionText() {
  return CLI::Validator(
      [](std::string &value) -> std::string {
        if (value.empty()) return "the value is empty";
        if (value.size() > MAX_TEXT_OPTION) return "longer than " + std::to_string(MAX_TEXT_OPTION) + " characters";
        for (unsigned char c : value)
          if (c < 0x20 || c > 0x7E) return host::Quote(value) + " holds other than printable ASCII characters";
        return "";
      },
      "ASCII");
}

uint16_t Machine(const std::string &name) { return name == "ia32" ? host::MACHINE_I386 : host::MACHINE_X64; }

// Gives a file's format faults the file's name.
template <class F>
auto About(const std::string &path, F work) {
  try {
    return work();
  } catch (const host::FormatError &e) {
    throw e.In(host::ShowPath(path));
  }
}

// FILE=VALUE pairs, keyed by FILE's name without its folder, which must be
// the name of one of `files`.
std::map<std::string, std::string> Pairs(const std::vector<std::string> &items, const char *option,
                                         const char *form, const std::set<std::string> &files) {
  std::map<std::string, std::string> out;
  for (const std::string &item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
      throw host::UsageError(std::string(option) + " wants " + form + ", not " + host::Quote(item));
    std::string name = fw::BaseName(item.substr(0, eq));
    if (!files.count(name))
      throw host::UsageError(std::string(option) + " " + host::Quote(item) + " names none of the files to report");
    if (!out.emplace(name, item.substr(eq + 1)).second)
      throw host::UsageError(std::string(option) + " " + host::Quote(item) + " names a file an earlier " + option +
                       " named");
  }
  return out;
}

struct Rules {
  std::string peiMachine = "ia32", dxeMachine = "x64";
  fw::ModuleRules Get() const {
    fw::ModuleRules r;
    r.peiMachine = Machine(peiMachine);
    r.dxeMachine = Machine(dxeMachine);
    return r;
  }
  void AddTo(CLI::App *command) {
    command->add_option("--pei-machine", peiMachine, "machine of PEI images")
        ->check(CLI::IsMember({"ia32", "x64"}))
        ->capture_default_str();
    command->add_option("--dxe-machine", dxeMachine, "machine of DXE images")
        ->check(CLI::IsMember({"ia32", "x64"}))
        ->capture_default_str();
  }
};

// Lists each file, or with `json` writes one JSON document of them all. Each
// fault is also a line on standard error, and makes the status 1.
int Inspect(const std::vector<std::string> &paths, const fw::ModuleRules &rules, bool json) {
  int status = fw::EXIT_OK;
  std::map<host::FileId, std::string> listed;  // each file is read and listed once
  std::vector<std::string> objects;
  for (const std::string &path : paths) {
    std::string shown = host::ShowPath(path);
    std::string object = "{\"path\":" + fw::JsonString(path) + ",";
    auto fail = [&](const std::string &message) {
      std::fprintf(stderr, "fwpack: %s\n", message.c_str());
      status = fw::EXIT_BAD_INPUT;
    };
    try {
      if (std::optional<host::FileId> id = host::IdentifyFile(path)) {
        auto [first, fresh] = listed.emplace(*id, shown);
        if (!fresh) {
          if (json)
            objects.push_back(object + "\"same_as\":" + fw::JsonString(first->second) + "}");
          else
            host::WriteStdout(shown + ": the same file as " + first->second + ", listed above\n");
          continue;
        }
      }
      host::Bytes data = host::ReadInput(path, fw::FD_MAX_IMAGE_SIZE);
      std::string text, fault;
      if (auto image = About(path, [&] { return fw::InspectImageFile(data, &fault, json); })) {
        // The listing marks every fault; the first one is also the error line.
        if (json)
          objects.push_back(object + *image + "}");
        else
          host::WriteStdout(shown + ": " + *image);
        if (!fault.empty()) fail(host::FormatError(fault, {}, {}, shown).what());
        continue;
      }
      // A single firmware file keeps the cap of every other input.
      if (data.size() > host::MAX_INPUT_BYTES)
        throw host::InputError(shown + ": " + std::to_string(data.size()) + " bytes, more than the " +
                               std::to_string(host::MAX_INPUT_BYTES) +
                               " bytes fwpack reads from a firmware file that is no whole image");
      if (json) {
        fw::FdFile lone = About(path, [&] { return fw::ParseLoneFile(data); });
        std::vector<std::string> notes;
        try {
          notes = fw::CheckFile(fw::ParseFfs(data), rules);
        } catch (const host::FormatError &e) {
          fault = e.what();
        }
        objects.push_back(object + fw::LoneFileJsonMembers(lone, data.size(), notes, fault) + "}");
        if (!fault.empty()) fail(host::FormatError(fault, {}, {}, shown).what());
        continue;
      }
      fw::FfsFile f = About(path, [&] { return fw::ParseFfs(data); });
      std::vector<std::string> notes = About(path, [&] { return fw::CheckFile(f, rules); });
      text = shown + ": " + fw::Describe(f, rules);
      for (const std::string &note : notes) text += "  note: " + note + "\n";
      host::WriteStdout(text);
    } catch (const host::OutputError &) {
      throw;
    } catch (const std::exception &e) {
      fail(e.what());
      if (json) objects.push_back(object + "\"error\":" + fw::JsonString(e.what()) + "}");
    }
  }
  if (json) {
    std::string all = "{\"inputs\":[";
    for (size_t i = 0; i < objects.size(); i++) all += (i ? ",\n" : "\n") + objects[i];
    host::WriteStdout(all + "\n]}\n");
  }
  return status;
}

}  // namespace

namespace {

// The help, every write checked: the help not shown is not a success.
int ShowHelp(const std::string &text) {
  try {
    host::WriteStdout(text);
  } catch (const host::OutputError &e) {
    std::fprintf(stderr, "fwpack: %s\n", e.what());
    return fw::EXIT_OUTPUT;
  }
  return fw::EXIT_OK;
}

int Main(int argc, char **argv) {
  CLI::App app{"Packages firmware images for a platform's firmware volumes.", "fwpack"};
  app.footer(kExitCodes);
  app.require_subcommand(1);

  auto *depex = app.add_subcommand("depex", "Compile a dependency expression");
  std::string depexKind = "dxe", expression, output;
  depex->add_option("--kind", depexKind, "phase of the dispatcher")
      ->check(CLI::IsMember({"pei", "dxe"}))
      ->capture_default_str();
  depex->add_option("expression", expression, "e.g. \"gEfiVariableArchProtocolGuid AND TRUE\"")
      ->required()
      ->check(NonEmpty());
  depex->add_option("-o,--output", output, "compiled expression")->required()->check(NonEmpty());

  auto *te = app.add_subcommand("te", "Write the TE form of a PE image");
  std::string input;
  te->add_option("input", input, "PE32/PE32+ image")->required()->check(NonEmpty());
  te->add_option("-o,--output", output, "TE image")->required()->check(NonEmpty());

  auto *compact = app.add_subcommand("compact", "Drop the DOS program between the DOS and PE headers");
  compact->add_option("input", input, "PE32/PE32+ image")->required()->check(NonEmpty());
  compact->add_option("output", output, "the compacted image")->required()->check(NonEmpty());

  auto *ffs = app.add_subcommand("ffs", "Write a firmware file for one module");
  std::string type, guid, name, version = "1.0", depexFile;
  uint64_t build = 0, xipBase = 0;
  bool teForm = false;
  Rules ffsRules;
  ffs->add_option("--type", type, "file type")->required()->check(CLI::IsMember({"peim", "driver"}));
  ffs->add_option("--guid", guid, "file GUID, 8-4-4-4-12 hexadecimal digits")->required()->check(NonEmpty());
  ffs->add_option("--name", name, "module name for the user-interface section")->required()->check(SectionText());
  ffs->add_option("--version", version, "version text")->check(SectionText())->capture_default_str();
  ffs->add_option("--build", build, "build number of the version section")
      ->transform(NumberIn(0, 0xFFFF, "a build number"));
  ffs->add_option("--depex", depexFile, "compiled dependency expression")->required()->check(NonEmpty());
  ffs->add_option("--image", input, "PE32/PE32+ image")->required()->check(NonEmpty());
  ffs->add_flag("--te", teForm, "carry the image in its TE form");
  auto *xipOption = ffs->add_option("--xip-base", xipBase,
                                    "flash address of the file: rebase the image to run in place there")
                        ->transform(NumberIn(0, UINT64_MAX, "an address"));
  ffs->add_option("-o,--output", output, "firmware file")->required()->check(NonEmpty());
  ffsRules.AddTo(ffs);

  auto *inspect = app.add_subcommand("inspect", "Print what firmware files hold and check them");
  std::vector<std::string> paths;
  std::string polarity = "0";
  Rules inspectRules;
  inspect->add_option("files", paths, "firmware files (.ffs) or whole images (.fd)")->required()->check(NonEmpty());
  bool inspectJson = false;
  inspect->add_flag("--json", inspectJson,
                    "write one JSON document of what the files hold instead of the listing "
                    "(packaging/README.md gives its schema)");
  inspect->add_option("--erase-polarity", polarity, "1: the state bytes are stored inverted, as in a volume whose flash erases to ones")
      ->check(CLI::IsMember({"0", "1"}))
      ->capture_default_str();
  inspectRules.AddTo(inspect);

  fw::ImageCommand insert(app, fw::ImageCommand::Kind::Insert);
  fw::ImageCommand replace(app, fw::ImageCommand::Kind::Replace);
  fw::ImageCommand remove(app, fw::ImageCommand::Kind::Remove);
  fw::ImageCommand extract(app, fw::ImageCommand::Kind::Extract);

  auto *size = app.add_subcommand("size", "Report the bytes of images and files");
  std::vector<std::string> goals, maps, reportFiles;
  std::string reportOutput;
  size->add_option("files", reportFiles, ".efi, .te and .ffs files")->required()->check(NonEmpty());
  size->add_option("--goal", goals, "FILE=BYTES: the size FILE should not exceed");
  size->add_option("--map", maps, "IMAGE=LINKER_MAP: add each symbol's share to a PE image's lines");
  size->add_option("-o,--output", reportOutput, "write the report to a file instead")->check(NonEmpty());

  for (CLI::App *command : app.get_subcommands([](CLI::App *) { return true; }))
    command->footer(command->get_footer() + (command->get_footer().empty() ? "" : "\n\n") + kExitCodes);

  try {
    // CLI11 would call an unknown subcommand a missing one.
    std::string names;
    bool known = false;
    for (CLI::App *command : app.get_subcommands([](CLI::App *) { return true; })) {
      names += (names.empty() ? "" : ", ") + command->get_name();
      known = known || (argc > 1 && command->get_name() == argv[1]);
    }
    if (argc < 2) throw host::UsageError("no subcommand given; one of " + names);
    if (!known && argv[1][0] != '-')
      throw host::UsageError("unknown subcommand " + host::Quote(argv[1]) + "; one of " + names);
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    return ShowHelp(app.help());
  } catch (const CLI::CallForAllHelp &) {
    return ShowHelp(app.help("", CLI::AppFormatMode::All));
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "fwpack: %s (fwpack --help)\n", e.what());
    return fw::EXIT_USAGE;
  } catch (const host::UsageError &e) {
    std::fprintf(stderr, "fwpack: %s (fwpack --help)\n", e.what());
    return fw::EXIT_USAGE;
  }

  try {
    if (*depex) {
      auto kind = depexKind == "pei" ? fw::DepexKind::Pei : fw::DepexKind::Dxe;
      std::vector<uint8_t> code;
      try {
        code = fw::CompileDepex(expression, kind);
      } catch (const std::invalid_argument &e) {
        throw host::UsageError(std::string("expression: ") + e.what());
      }
      host::WriteOutput(output, code);
    } else if (*te || *compact) {
      host::Bytes result = About(input, [&] {
        host::PeImage image = host::ParsePe(host::ReadInput(input));
        host::CheckLoadable(image);
        return *te ? host::MakeTe(image) : host::CompactHeaders(image);
      });
      host::WriteOutput(output, result);
    } else if (*ffs) {
      fw::PackageInput package;
      auto g = host::ParseGuid(guid);
      if (!g) throw host::UsageError("--guid: " + host::Quote(guid) + " is not a GUID (8-4-4-4-12 hexadecimal digits)");
      package.guid = *g;
      package.fileType = type == "peim" ? fw::FV_FILETYPE_PEIM : fw::FV_FILETYPE_DRIVER;
      package.name = name;
      package.version = version;
      package.build = uint16_t(build);
      package.te = teForm;
      package.rules = ffsRules.Get();
      if (*xipOption) package.xipBase = xipBase;
      fw::RefuseRepeats({depexFile, input});
      package.depex = host::ReadInput(depexFile, MAX_DEPEX_FILE);
      package.image = host::ReadInput(input);
      About(depexFile, [&] {
        fw::CheckDepex(package.depex, type == "peim" ? fw::DepexKind::Pei : fw::DepexKind::Dxe);
      });
      host::WriteOutput(output, About(input, [&] { return fw::PackageModule(package); }));
    } else if (*inspect) {
      fw::ModuleRules rules = inspectRules.Get();
      rules.erasePolarityOne = polarity == "1";
      return Inspect(paths, rules, inspectJson);
    } else if (insert) {
      return insert.Run();
    } else if (replace) {
      return replace.Run();
    } else if (remove) {
      return remove.Run();
    } else if (extract) {
      return extract.Run();
    } else if (*size) {
      std::set<std::string> names;
      for (const std::string &file : reportFiles) names.insert(fw::BaseName(file));
      fw::SizeReportInput in;
      for (auto &[file, bytes] : Pairs(goals, "--goal", "FILE=BYTES", names)) {
        uint64_t v;
        if (!host::ParseNumber(bytes, v))
          throw host::UsageError("--goal: " + host::Quote(bytes) + " is not a number of bytes (decimal, or hexadecimal after 0x)");
        in.goals[file] = v;
      }
      auto mapPaths = Pairs(maps, "--map", "IMAGE=LINKER_MAP", names);
      // Every input is read once and checked before the report is made.
      std::vector<std::string> inputs = reportFiles;
      for (const auto &[image, map] : mapPaths) inputs.push_back(map);
      fw::RefuseRepeats(inputs);
      for (const std::string &file : reportFiles) in.files.push_back({file, host::ReadInput(file), {}});
      for (fw::SizeReportFile &file : in.files) {
        auto m = mapPaths.find(fw::BaseName(file.path));
        if (m == mapPaths.end()) continue;
        if (file.bytes.size() < 2 || file.bytes[0] != 'M' || file.bytes[1] != 'Z')
          throw host::UsageError("--map: " + host::ShowPath(file.path) + " is no PE image, which a linker map would describe");
        host::Bytes text = host::ReadInput(m->second, host::MAX_MAP_BYTES);
        std::string_view mapText(reinterpret_cast<const char *>(text.data()), text.size());
        file.map = About(m->second, [&] { return fw::MapChunks(mapText); });
        host::PeImage image = About(file.path, [&] { return host::ParsePe(file.bytes); });
        About(m->second, [&] { fw::CheckMapMatches(mapText, image, host::ShowPath(file.path)); });
      }
      std::string report = fw::SizeReport(in);
      if (reportOutput.empty())
        host::WriteStdout(report);
      else
        host::WriteOutput(reportOutput, report);
    }
  } catch (const host::UsageError &e) {
    std::fprintf(stderr, "fwpack: %s\n", e.what());
    return fw::EXIT_USAGE;
  } catch (const host::OutputError &e) {
    std::fprintf(stderr, "fwpack: %s\n", e.what());
    return fw::EXIT_OUTPUT;
  } catch (const fw::FormatFault &e) {
    std::fprintf(stderr, "fwpack: %s\n", e.what());
    return e.kind == fw::FormatFault::Kind::CannotApply ? fw::EXIT_CANNOT_APPLY : fw::EXIT_BAD_INPUT;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "fwpack: out of memory\n");
    return fw::EXIT_BAD_INPUT;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fwpack: %s\n", e.what());
    return fw::EXIT_BAD_INPUT;
  }
  return fw::EXIT_OK;
}

}  // namespace

int main(int argc, char **argv) {
  int status = Main(argc, argv);
  // Help and listings go through buffered streams too: not written is not done.
  try {
    host::CloseStdout();
  } catch (const host::OutputError &e) {
    std::fprintf(stderr, "fwpack: %s\n", e.what());
    return fw::EXIT_OUTPUT;
  }
  return status;
}
