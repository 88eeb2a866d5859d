// The DXE images' build step: drops the DOS program between the DOS and PE
// headers, as `fwpack compact` does, without building the rest of fwpack
// first (the main job's build needs nothing else of it).
// Exit status as fwpack's: 1 bad input, 2 usage, 3 output not written.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "host/file_io.h"
#include "host/pe_image.h"

namespace {
// As fwpack's, so that a build log reads the same whichever made the file.
enum ExitCode : int { EXIT_OK = 0, EXIT_BAD_INPUT = 1, EXIT_USAGE = 2, EXIT_OUTPUT = 3 };
}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pe-compact INPUT OUTPUT\n");
    return EXIT_USAGE;
  }
  const std::string input = argv[1], output = argv[2];
  host::Bytes result;
  try {
    host::PeImage image = host::ParsePe(host::ReadInput(input, host::MAX_PE_FILE_BYTES));
    host::CheckLoadable(image);
    result = host::CompactHeaders(image);
  } catch (const host::InputError &e) {
    std::fprintf(stderr, "pe-compact: %s\n", e.what());
    return EXIT_BAD_INPUT;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "pe-compact: %s: out of memory\n", host::ShowPath(input).c_str());
    return EXIT_BAD_INPUT;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pe-compact: %s: %s\n", host::ShowPath(input).c_str(), e.what());
    return EXIT_BAD_INPUT;
  }
  try {
    host::WriteOutput(output, result);
  } catch (const host::UsageError &e) {  // the output is one of the inputs
    std::fprintf(stderr, "pe-compact: %s\n", e.what());
    return EXIT_USAGE;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pe-compact: %s\n", e.what());
    return EXIT_OUTPUT;
  }
  return EXIT_OK;
}
