// board-coverage: the images' object-code coverage from the records that the
// emulator writes with BOARD_COVERAGE_DIR set (scripts/coverage.sh).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>

#include "host/file_io.h"
#include "report.h"
#include "sim/emu/guest_image.h"

namespace {

enum Exit : int {
  EXIT_GOALS_MET = 0,
  EXIT_GOALS_NOT_MET = 1,  // the report is written; an image misses a goal
  EXIT_BAD_INPUT = 2,      // an option, image, map, record or reasons file is wrong; nothing written
  EXIT_OUTPUT = 3,         // an output could not be written
};

constexpr const char *kExitCodes =
    "Exit status: 0 report written, every image meets the goals; 1 report written, an image misses\n"
    "a goal; 2 bad input (an option, a damaged image, a map that does not match its image, a bad\n"
    "record or reasons file, an output that is one of the inputs: one line naming it, nothing\n"
    "written); 3 an output (standard output too) could not be written.";

// A record file is small (a few thousand lines); the cap keeps a stray huge file out.
constexpr size_t kMaxRecordBytes = size_t(64) << 20;
// The reasons file holds a line for each block the tests cannot reach: a few KiB.
constexpr size_t kMaxReasonsBytes = size_t(1) << 20;

// The report's files in the output folder: listings first, then the rest.
std::vector<std::string> OutputPaths(const std::string &outDir, const std::vector<cov::ImageCoverage> &images) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (auto &image : images) out.push_back(fs::absolute(fs::path(outDir) / "listing" / (image.code.name + ".lst")).string());
  for (const char *name : {"coverage.txt", "unexecuted.txt", "coverage.info"})
    out.push_back((fs::path(outDir) / name).string());
  return out;
}

int Main(int argc, char **argv) {
  CLI::App app{"Object-code coverage of firmware images from the emulator's records.", "board-coverage"};
  std::vector<std::string> imagePaths;
  std::string recordDir, outDir, reasonsPath;
  cov::Goals goals;
  app.add_option("--image", imagePaths, "an image (X.efi, with X.map beside it); repeat for each")->required();
  app.add_option("--records", recordDir, "the folder of record files (*.cov)")->required();
  app.add_option("--out", outDir, "the folder for the report's files")->required();
  app.add_option("--reasons", reasonsPath, "known reasons for blocks never executed");
  app.add_option("--goal-blocks", goals.blocks, "percent of blocks each image should execute")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--goal-directions", goals.directions, "percent of branch directions")->check(CLI::Range(0.0, 100.0));
  app.footer(kExitCodes);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    try {
      host::WriteStdout(app.help());
    } catch (const host::OutputError &e) {
      std::fprintf(stderr, "board-coverage: %s\n", e.what());
      return EXIT_OUTPUT;
    }
    return EXIT_GOALS_MET;
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "board-coverage: %s (board-coverage --help)\n", e.what());
    return EXIT_BAD_INPUT;
  }

  namespace fs = std::filesystem;
  std::vector<cov::ImageCoverage> images;
  std::vector<cov::Reason> reasons;
  try {
    for (auto &path : imagePaths) {
      cov::ImageCoverage image;
      image.code = cov::AnalyseImage(path, emu::MapPathFor(path));
      for (auto &other : images)
        if (other.code.name == image.code.name)
          throw cov::InputError("--image " + path + ": a second image named " + image.code.name);
      images.push_back(std::move(image));
    }
    std::error_code ec;
    if (!fs::is_directory(recordDir, ec)) throw cov::InputError("--records " + recordDir + ": no such folder");
    std::vector<std::string> recordFiles;
    fs::directory_iterator entry(recordDir, ec), end;
    for (; !ec && entry != end; entry.increment(ec))
      if (entry->path().extension() == ".cov" && entry->path().filename().string()[0] != '.')
        recordFiles.push_back(entry->path().string());
    if (ec) throw cov::InputError("--records " + recordDir + ": " + ec.message());
    std::sort(recordFiles.begin(), recordFiles.end());

    // No output may replace an input, whatever name reaches it: refused
    // before any is read or written.
    std::vector<std::pair<std::string, std::string>> inputs;  // (what it is, path)
    for (auto &path : imagePaths) {
      inputs.push_back({"--image " + path, path});
      inputs.push_back({"the map " + emu::MapPathFor(path) + " of --image " + path, emu::MapPathFor(path)});
    }
    for (auto &path : recordFiles) inputs.push_back({"the record " + path, path});
    if (!reasonsPath.empty()) inputs.push_back({"--reasons " + reasonsPath, reasonsPath});
    for (const std::string &output : OutputPaths(outDir, images)) {
      std::optional<host::FileId> id = host::IdentifyFile(output);
      if (!id) continue;
      for (auto &[what, path] : inputs)
        if (host::IdentifyFile(path) == id)
          throw cov::InputError("--out " + outDir + ": " + output + " is " + what + "; the report would overwrite it");
    }

    for (auto &path : recordFiles) {
      auto bytes = host::ReadInput(path, kMaxRecordBytes);
      std::vector<emu::ImageRecord> records;
      try {
        records = emu::ParseRecords(std::string(bytes.begin(), bytes.end()), path);
      } catch (const std::runtime_error &e) {
        throw cov::InputError(e.what());
      }
      for (auto &image : images) cov::Merge(image, records, path);
    }
    for (auto &image : images) cov::Merge(image, {});  // sizes the counts of an image no record names
    if (!reasonsPath.empty()) {
      auto bytes = host::ReadInput(reasonsPath, kMaxReasonsBytes);
      reasons = cov::ParseReasons(std::string(bytes.begin(), bytes.end()), reasonsPath);
    }
  } catch (const cov::InputError &e) {
    std::fprintf(stderr, "board-coverage: %s\n", e.what());
    return EXIT_BAD_INPUT;
  } catch (const host::InputError &e) {
    std::fprintf(stderr, "board-coverage: %s\n", e.what());
    return EXIT_BAD_INPUT;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "board-coverage: out of memory reading the inputs\n");
    return EXIT_BAD_INPUT;
  }

  bool met = true;
  try {
    std::error_code ec;
    fs::create_directories(fs::path(outDir) / "listing", ec);
    if (ec) throw host::OutputError("cannot create " + outDir + "/listing: " + ec.message());
    const std::vector<std::string> outputs = OutputPaths(outDir, images);
    const std::vector<std::string> listingPaths(outputs.begin(), outputs.begin() + long(images.size()));
    for (size_t i = 0; i < images.size(); i++) host::WriteOutput(listingPaths[i], cov::Listing(images[i]));
    std::string table = cov::Table(images, reasons, goals);
    host::WriteOutput(outputs[images.size()], table);
    host::WriteOutput(outputs[images.size() + 1], cov::Unexecuted(images, reasons));
    host::WriteOutput(outputs[images.size() + 2], cov::Tracefile(images, listingPaths));
    host::WriteStdout(table);
    for (auto &image : images) met = met && cov::TotalsOf(image, reasons).Meets(goals);
  } catch (const host::OutputError &e) {
    std::fprintf(stderr, "board-coverage: %s\n", e.what());
    return EXIT_OUTPUT;
  } catch (const host::UsageError &e) {  // an output that became an input meanwhile
    std::fprintf(stderr, "board-coverage: %s\n", e.what());
    return EXIT_BAD_INPUT;
  }
  return met ? EXIT_GOALS_MET : EXIT_GOALS_NOT_MET;
}

}  // namespace

int main(int argc, char **argv) {
  int status = Main(argc, argv);
  try {
    host::CloseStdout();
  } catch (const host::OutputError &e) {
    std::fprintf(stderr, "board-coverage: %s\n", e.what());
    return EXIT_OUTPUT;
  }
  return status;
}
