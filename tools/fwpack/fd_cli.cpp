#include "exit_codes.h"
#include "fd_cli.h"

#include <cstdio>

#include "fd_json.h"
#include "host/file_io.h"
#include "inputs.h"
#include "option_checks.h"
#include "host/pe_image.h"

namespace fw {

namespace {

// The sizes and exit statuses in these texts are plain words: 64 MiB repeats FD_MAX_IMAGE_SIZE, so
// a change of that constant has to be made here as well.
const char *const INSERT_HELP = R"(
Volume: --volume takes the name GUID of the volume's extended header or the
GUID of the FV image file that holds the volume (which must then hold only
that one). Without it, all files must be PEIMs (then the first volume that
holds a PEIM or the PEI core is chosen) or all DXE drivers (the first volume
holding a DXE driver or the DXE core); volumes are searched in image order,
each followed by the volumes nested inside it.

Placement: behind the volume's last file, in its free space, in the order
given; a pad file goes in front of a file whose data alignment needs it.
The state byte follows the volume's erase polarity. A volume nested in an
LZMA-compressed section is decompressed, changed and compressed again (with
its stream's own parameters, no larger than the old stream and the files
added where a preset can make it so), and the sections, files and volumes
around it are rebuilt; a full nested volume grows when the file holding it
has room behind it.

--apriori appends the files' GUIDs to the volume's a-priori file (PEI for
PEIMs, DXE for DXE drivers), which is extended where it lies if there is
room, otherwise turned into a pad file and written anew behind the files;
a volume without one gets a new one behind the files.

Refused with a message and no output: a damaged image or file, a file GUID
already present anywhere in the image (exit status 1); no such volume, no
room, a section around the volume fwpack cannot rebuild (exit status 4).
The image is read up to 64 MiB, each firmware file up to 16 MiB.)";

const char *const REPLACE_HELP = R"(
Each file replaces the file of its GUID wherever that lies, in volumes nested
in compressed sections too (every copy, when the image holds several). The
new file takes the old one's place when the room behind it allows (pad files
and free space), else the old one becomes a pad file and the new one goes
behind the volume's last file; a full nested volume grows. A-priori lists
name files by GUID and keep their order.

Refused with a message and no output: a damaged image or file, a file given
twice (exit status 1); a GUID the image does not hold, no room, a section
around the change fwpack cannot rebuild (exit status 4).)";

const char *const REMOVE_HELP = R"(
Each file of the GUIDs given becomes a pad file of its size, wherever it
lies, and leaves every a-priori list that names it (an a-priori file left
empty becomes a pad file too).

Refused with a message and no output: a damaged image, a GUID given twice
(exit status 1); a GUID the image does not hold, a section around the change
fwpack cannot rebuild (exit status 4); an argument that is no GUID (2).)";

const char *const EXTRACT_HELP = R"(
Writes the file of that GUID as it lies in the image, byte for byte (a file
in a volume that erases to ones keeps its inverted state byte), also from a
volume nested in a compressed section.

Refused with a message and no output: a damaged image (exit status 1); a
GUID it does not hold or holds in more than one volume (exit status 4); an
argument that is no GUID (2).)";

CLI::Validator GuidForm() {
  return CLI::Validator(
      [](std::string &value) -> std::string {
        if (!ParseGuid(value)) return host::Quote(value) + " is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)";
        return "";
      },
      "GUID");
}

}  // namespace

std::optional<std::string> InspectImageFile(const Bytes &data, std::string *fault, bool json) {
  if (!IsFirmwareImage(data)) return std::nullopt;
  FdLimits limits;
  limits.keepGoing = true;
  FdImage image = ParseImage(data, limits);
  if (fault && !image.faults.empty()) *fault = image.faults.front();
  return json ? ImageJsonMembers(image) : DescribeImage(image);
}

ImageCommand::ImageCommand(CLI::App &app, Kind kind) : kind_(kind) {
  switch (kind) {
    case Kind::Insert:
      command_ = app.add_subcommand("insert", "Place firmware files into a volume of a firmware image");
      command_->footer(INSERT_HELP);
      break;
    case Kind::Replace:
      command_ = app.add_subcommand("replace", "Replace the files of the same GUIDs in a firmware image");
      command_->footer(REPLACE_HELP);
      break;
    case Kind::Remove:
      command_ = app.add_subcommand("remove", "Take files out of a firmware image");
      command_->footer(REMOVE_HELP);
      break;
    case Kind::Extract:
      command_ = app.add_subcommand("extract", "Write one file of a firmware image as it lies there");
      command_->footer(EXTRACT_HELP);
      break;
  }
  command_->add_option("image", image_, "firmware image (.fd)")->required()->check(NonEmpty());
  if (kind == Kind::Insert || kind == Kind::Replace)
    command_->add_option("files", files_, "firmware files (.ffs)")->required()->check(NonEmpty());
  else if (kind == Kind::Remove)
    command_->add_option("guids", files_, "file GUIDs")->required()->check(GuidForm());
  else
    command_->add_option("guid", files_, "file GUID")->required()->expected(1)->check(GuidForm());
  command_->add_option("-o,--output", output_, kind == Kind::Extract ? "the file (.ffs)" : "the new image")
      ->required()
      ->check(NonEmpty());
  if (kind == Kind::Insert) {
    command_->add_option("--volume", volume_, "GUID of the volume, or of the file that holds it")->check(GuidForm());
    command_->add_flag("--apriori", apriori_, "list the files in the volume's a-priori file");
  }
  if (kind != Kind::Extract)
    command_->add_option("--lzma-preset", preset_,
                         "LZMA preset for compressed volumes (0 fastest); the stream keeps its own lc, lp, pb "
                         "and dictionary, and a result larger than the old stream and the files added is tried "
                         "again in the preset's extreme form")
        ->check(NumberIn(0, 9, "an LZMA preset"))
        ->capture_default_str();
}

int ImageCommand::Run() const {
  InsertOptions options;
  options.apriori = apriori_;
  options.lzmaPreset = preset_;
  if (!volume_.empty()) options.volume = ParseGuid(volume_);  // checked while parsing
  std::vector<std::string> inputs{image_};
  if (kind_ == Kind::Insert || kind_ == Kind::Replace) inputs.insert(inputs.end(), files_.begin(), files_.end());
  RefuseRepeats(inputs);
  Bytes image = host::ReadInput(image_, FD_MAX_IMAGE_SIZE);
  std::vector<InsertFile> files;
  std::vector<Guid> names;
  if (kind_ == Kind::Insert || kind_ == Kind::Replace)
    for (const std::string &path : files_) files.push_back({host::ShowPath(path), host::ReadInput(path)});
  else
    for (const std::string &text : files_) names.push_back(*ParseGuid(text));
  // An output over an input is refused before the work, not after it.
  host::CheckOutput(output_);
  std::string report;
  std::vector<std::string> warnings;
  Bytes out;
  try {
    switch (kind_) {
      case Kind::Insert: out = InsertFiles(image, files, options, &report, &warnings); break;
      case Kind::Replace: out = ReplaceFiles(image, files, options, &report, &warnings); break;
      case Kind::Remove: out = RemoveFiles(image, names, options, &report); break;
      case Kind::Extract: out = ExtractFile(image, names.at(0), options.limits); break;
    }
  } catch (const FormatFault &e) {
    // A fault of one of the files already names it; any other is the image's.
    throw e.In(host::ShowPath(image_));
  } catch (const host::FormatError &e) {
    throw FormatFault("", e.what(), FormatFault::Kind::Damaged, host::ShowPath(image_));
  }
  for (const std::string &w : warnings) std::fprintf(stderr, "fwpack: warning: %s\n", w.c_str());
  host::WriteOutput(output_, out);
  host::WriteStdout(report);
  return EXIT_OK;
}

}  // namespace fw
