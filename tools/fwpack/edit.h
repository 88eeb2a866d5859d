// Changing a firmware image: placing, replacing and removing files in its
// volumes, also in volumes nested in compressed sections, and taking a file
// out as it lies. Each result is read back with the parser before it is
// returned. Faults are FormatFaults: Kind::Damaged for an input that does not
// read, Kind::CannotApply for a change the image cannot take (a GUID it does
// not hold, no room even after growing a nested volume, a section around the
// change that fwpack cannot rebuild).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "fd.h"
#include "lzma_alone.h"

namespace fw {

struct InsertFile {
  std::string label;  // file name for messages
  Bytes bytes;
};

struct InsertOptions {
  std::optional<Guid> volume;  // volume name or the FV image file holding it
  bool apriori = false;
  uint32_t lzmaPreset = LZMA_DEFAULT_PRESET;
  FdLimits limits;
};

// The image with the files placed behind the last file of one volume.
// `report` receives a line per placed file; `warnings` a line for each file
// whose image is for a machine none of the volume's images is for.
Bytes InsertFiles(const Bytes &image, const std::vector<InsertFile> &files, const InsertOptions &options,
                  std::string *report = nullptr, std::vector<std::string> *warnings = nullptr);

// The image with every file of each given file's GUID replaced by it, where
// it lies when the room allows, else behind the volume's last file (a nested
// volume grows when it must). A-priori lists keep their order.
Bytes ReplaceFiles(const Bytes &image, const std::vector<InsertFile> &files, const InsertOptions &options,
                   std::string *report = nullptr, std::vector<std::string> *warnings = nullptr);

// The image without the files of the given GUIDs (each becomes a pad file of
// its size) and without them in any a-priori list.
Bytes RemoveFiles(const Bytes &image, const std::vector<Guid> &names, const InsertOptions &options,
                  std::string *report = nullptr);

// The file of that GUID as it lies in the image, byte for byte (its state as
// its volume stores it).
Bytes ExtractFile(const Bytes &image, const Guid &name, const FdLimits &limits = {});

}  // namespace fw
