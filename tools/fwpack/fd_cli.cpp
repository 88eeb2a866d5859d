#include "fd_cli.h"

#include <iostream>

#include "pe_image.h"

namespace fw {

namespace {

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
LZMA-compressed section is decompressed, changed and compressed again, and
the sections, files and volumes around it are rebuilt; the files behind a
file that grows must have room (pad files and free space) to stay in place.

--apriori appends the files' GUIDs to the volume's a-priori file (PEI for
PEIMs, DXE for DXE drivers), which is extended where it lies if there is
room, otherwise turned into a pad file and written anew behind the files;
a volume without one gets a new one behind the files.

Refused with a message and no output: a damaged image or file, a file GUID
already present anywhere in the image, no such volume, no room. Exit status
0 on success, 1 on any fault.)";

}  // namespace

bool InspectImageFile(const std::string &path, std::ostream &out) {
  Bytes data = ReadBoundedFile(path, FD_MAX_IMAGE_SIZE);
  if (!IsFirmwareImage(data)) return false;
  out << path << ": " << DescribeImage(ParseImage(data));
  return true;
}

InsertCommand::InsertCommand(CLI::App &app) {
  command_ = app.add_subcommand("insert", "Place firmware files into a volume of a firmware image");
  command_->add_option("image", image_, "firmware image (.fd)")->required();
  command_->add_option("files", files_, "firmware files (.ffs)")->required();
  command_->add_option("-o,--output", output_, "the new image")->required();
  command_->add_option("--volume", volume_, "GUID of the volume, or of the file that holds it");
  command_->add_flag("--apriori", apriori_, "list the files in the volume's a-priori file");
  command_->add_option("--lzma-preset", preset_, "LZMA preset for compressed volumes (0 fastest, 9 smallest)")
      ->check(CLI::Range(0, 9));
  command_->footer(INSERT_HELP);
}

int InsertCommand::Run() const {
  InsertOptions options;
  options.apriori = apriori_;
  options.lzmaPreset = preset_;
  if (!volume_.empty()) {
    options.volume = ParseGuid(volume_);
    if (!options.volume) throw std::invalid_argument("--volume: '" + volume_ + "' is not a GUID");
  }
  Bytes image = ReadBoundedFile(image_, FD_MAX_IMAGE_SIZE);
  std::vector<InsertFile> files;
  for (const std::string &path : files_) files.push_back({path, ReadBoundedFile(path, FD_MAX_IMAGE_SIZE)});
  std::string report;
  Bytes out;
  try {
    out = InsertFiles(image, files, options, &report);
  } catch (const pe::FormatError &e) {
    std::string what = e.what();
    for (const std::string &path : files_)
      if (what.rfind(path + ":", 0) == 0) throw;
    throw pe::FormatError(image_ + ": " + what);
  }
  WriteFileAtomically(output_, out);
  std::cout << report;
  return 0;
}

}  // namespace fw
