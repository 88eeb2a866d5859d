// board-coverage: the images' object-code coverage from the records that the
// emulator writes with BOARD_COVERAGE_DIR set (scripts/coverage.sh).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>

#include "host/debug_twin.h"
#include "host/file_io.h"
#include "host/source_lines.h"
#include "report.h"
#include "source.h"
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

// Works in three stages: read and analyse every input into memory, check that no output path is an
// input, then write. A failure in the first two returns EXIT_BAD_INPUT with nothing written; a
// failed write returns EXIT_OUTPUT and may leave the files written so far. Errors go to stderr as
// one line.
int Main(int argc, char **argv) {
  CLI::App app{"Object-code coverage of firmware images from the emulator's records.", "board-coverage"};
  std::vector<std::string> imagePaths;
  std::string recordDir, outDir, reasonsPath;
  cov::Goals goals;
  app.add_option("--image", imagePaths, "an image (X.efi, with X.map beside it); repeat for each")->required();
  app.add_option("--records", recordDir, "the folder of record files (*.cov)")->required();
  app.add_option("--out", outDir, "the folder for the report's files")->required();
  app.add_option("--reasons", reasonsPath, "known reasons for blocks never executed");
  std::string sourceRoot = ".";
  std::vector<std::string> folders = cov::kModuleFolders;
  app.add_option("--source-root", sourceRoot, "the checkout the debug twins' file names are relative to")
      ->capture_default_str();
  // default_str only sets the text that --help shows; the values in force come from
  // cov::kModuleFolders, so the two have to be changed together.
  app.add_option("--source-folder", folders, "a folder of sources the source tracefile covers; repeat for each")
      ->default_str("pei/ gpio/ dxe/ hal/x86/");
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
  // images, pes and twins grow by one for each --image, in the order of imagePaths; the later
  // loops pair them by index.
  std::vector<cov::ImageCoverage> images;
  std::vector<cov::Reason> reasons;
  std::vector<host::PeImage> pes;
  std::vector<std::unique_ptr<host::SourceLines>> twins;  // nullptr: no twin beside the image
  std::string noTwin;
  cov::SourcePages pages;
  const std::string copyRoot = fs::absolute(fs::path(outDir) / "source").lexically_normal().string();
  try {
    for (auto &path : imagePaths) {
      cov::ImageCoverage image;
      image.code = cov::AnalyseImage(path, emu::MapPathFor(path));
      // The image is read again here because ImageCode does not keep the parsed PE, which Drcov
      // and the check of the debug twin need.
      pes.push_back(host::ParsePe(host::ReadInput(path, host::MAX_PE_FILE_BYTES)));
      std::string twinPath = host::DebugTwinPath(path);
      std::error_code missing;
      // The error_code overload keeps a failed lookup from throwing. An absent twin is no error:
      // it only costs the source lines and adds a note to the table.
      if (!fs::exists(twinPath, missing)) {
        twins.push_back(nullptr);
        noTwin += image.code.name + ": no debug twin " + twinPath + " beside it, so no source lines\n";
      } else {
        try {
          host::PeImage twin = host::ParsePe(host::ReadInput(twinPath, host::MAX_PE_FILE_BYTES));
          host::CheckDebugTwin(pes.back(), twin);
          twins.push_back(std::make_unique<host::SourceLines>(host::SourceLines::Read(twin)));
        } catch (const host::FormatError &e) {
          throw cov::InputError("--image " + path + ": its debug twin " + twinPath + ": " + e.what());
        }
      }
      // Records are matched to images by file name and the output files are named after it, so two
      // images of one name, even from different folders, would share counts and overwrite each
      // other's reports.
      for (auto &other : images)
        if (other.code.name == image.code.name)
          throw cov::InputError("--image " + path + ": a second image named " + image.code.name);
      images.push_back(std::move(image));
    }
    std::error_code ec;
    if (!fs::is_directory(recordDir, ec)) throw cov::InputError("--records " + recordDir + ": no such folder");
    std::vector<std::string> recordFiles;
    // A failed increment sets ec and ends the loop, so the check after it turns a half-read folder
    // into an error instead of a report with records left out.
    fs::directory_iterator entry(recordDir, ec), end;
    for (; !ec && entry != end; entry.increment(ec))
      if (entry->path().extension() == ".cov" && entry->path().filename().string()[0] != '.')
        recordFiles.push_back(entry->path().string());
    if (ec) throw cov::InputError("--records " + recordDir + ": " + ec.message());
    // Directory order is unspecified; sorting makes the order of merging, and with it which faulty
    // record is named first, the same on each run.
    std::sort(recordFiles.begin(), recordFiles.end());
    for (auto &path : recordFiles) {
      auto bytes = host::ReadInput(path, kMaxRecordBytes);
      std::vector<emu::ImageRecord> records;
      try {
        records = emu::ParseRecords(std::string(bytes.begin(), bytes.end()), path);
      } catch (const std::runtime_error &e) {
        throw cov::InputError(e.what());
      }
      // A file may hold records of several images; Merge picks those whose name matches.
      for (auto &image : images) cov::Merge(image, records, path);
    }
    for (auto &image : images) cov::Merge(image, {});  // sizes the counts of an image no record names
    if (!reasonsPath.empty()) {
      auto bytes = host::ReadInput(reasonsPath, kMaxReasonsBytes);
      reasons = cov::ParseReasons(std::string(bytes.begin(), bytes.end()), reasonsPath);
    }
    // Raw pointers into twins, which keeps the ownership. An image without a twin passes nullptr,
    // so the indexes still line up.
    std::vector<const host::SourceLines *> lines;
    for (auto &t : twins) lines.push_back(t.get());
    // Done before anything is written, so an input error in this step still leaves the output
    // folder untouched.
    pages = cov::SourceCoverage(images, lines, reasons, folders, sourceRoot, copyRoot);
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

  // No output may replace an input, whatever name reaches it: refused before
  // anything is written.
  std::vector<std::string> listingPaths;
  // Absolute, because Tracefile copies these paths into its SF lines, and a reader of the
  // tracefile may run from another folder.
  for (auto &image : images)
    listingPaths.push_back(fs::absolute(fs::path(outDir) / "listing" / (image.code.name + ".lst")).string());
  std::vector<std::string> outputs = listingPaths;
  for (const char *name : {"coverage.txt", "unexecuted.txt", "coverage.info", "source.info"})
    outputs.push_back((fs::path(outDir) / name).string());
  for (auto &[path, text] : pages.copies) outputs.push_back((fs::path(copyRoot) / path).string());
  for (auto &image : images) outputs.push_back((fs::path(outDir) / "drcov" / (image.code.name + ".drcov")).string());
  for (const std::string &output : outputs)
    if (std::optional<std::string> input = host::ReadAsInput(output)) {
      std::fprintf(stderr, "board-coverage: --out %s: %s is the input %s; the report would overwrite it\n",
                   outDir.c_str(), output.c_str(), input->c_str());
      return EXIT_BAD_INPUT;
    }

  bool met = true;
  try {
    std::error_code ec;
    fs::create_directories(fs::path(outDir) / "listing", ec);
    if (ec) throw host::OutputError("cannot create " + outDir + "/listing: " + ec.message());
    // Listing has to run before Unexecuted. It marks as used a direction reason whose branch sits
    // in a block that never ran and has no reason of its own; Unexecuted passes over such a
    // branch, yet lists reasons still unmarked as stale.
    for (size_t i = 0; i < images.size(); i++) host::WriteOutput(listingPaths[i], cov::Listing(images[i], reasons));
    std::string table = cov::Table(images, reasons, goals) + noTwin;
    host::WriteOutput((fs::path(outDir) / "coverage.txt").string(), table);
    host::WriteOutput((fs::path(outDir) / "unexecuted.txt").string(), cov::Unexecuted(images, reasons));
    host::WriteOutput((fs::path(outDir) / "coverage.info").string(), cov::Tracefile(images, listingPaths, reasons));
    for (auto &[path, text] : pages.copies) {
      fs::path copy = fs::path(copyRoot) / path;
      fs::create_directories(copy.parent_path(), ec);
      if (ec) throw host::OutputError("cannot create " + copy.parent_path().string() + ": " + ec.message());
      host::WriteOutput(copy.string(), text);
    }
    host::WriteOutput((fs::path(outDir) / "source.info").string(), pages.tracefile);
    fs::create_directories(fs::path(outDir) / "drcov", ec);
    if (ec) throw host::OutputError("cannot create " + outDir + "/drcov: " + ec.message());
    for (size_t i = 0; i < images.size(); i++)
      host::WriteOutput((fs::path(outDir) / "drcov" / (images[i].code.name + ".drcov")).string(),
                        cov::Drcov(images[i], pes[i], fs::absolute(imagePaths[i]).lexically_normal().string()));
    // Printed after the files, so a broken standard output still leaves the complete report on
    // disk.
    host::WriteStdout(table);
    // The goals hold per image: one image below them makes the whole run return
    // EXIT_GOALS_NOT_MET.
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
    // Buffered output may fail only when it is flushed, so the close is checked too. Such a
    // failure replaces whatever status Main returned, even EXIT_BAD_INPUT.
    host::CloseStdout();
  } catch (const host::OutputError &e) {
    std::fprintf(stderr, "board-coverage: %s\n", e.what());
    return EXIT_OUTPUT;
  }
  return status;
}
