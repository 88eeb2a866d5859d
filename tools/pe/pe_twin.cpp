// The images' build step that makes NAME.debug.efi (cmake/Firmware.cmake):
// the shipped image with the DWARF of its debug link (twin_image.h).
// Exit status as pe-compact's: 1 bad input (a debug link whose code is not
// the image's included), 2 usage, 3 output not written.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "host/file_io.h"
#include "host/pe_image.h"
#include "twin_image.h"

namespace {
enum ExitCode : int { EXIT_OK = 0, EXIT_BAD_INPUT = 1, EXIT_USAGE = 2, EXIT_OUTPUT = 3 };
}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pe-twin IMAGE DEBUG_LINK OUTPUT\n");
    return EXIT_USAGE;
  }
  const std::string imagePath = argv[1], linkPath = argv[2], output = argv[3];
  host::Bytes result;
  std::string reading = imagePath;
  try {
    host::PeImage image = host::ParsePe(host::ReadInput(imagePath, host::MAX_PE_FILE_BYTES));
    reading = linkPath;
    host::PeImage link = host::ParsePe(host::ReadInput(linkPath));
    result = twin::MakeTwin(image, link);
  } catch (const host::InputError &e) {
    std::fprintf(stderr, "pe-twin: %s\n", e.what());
    return EXIT_BAD_INPUT;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "pe-twin: %s: out of memory\n", host::ShowPath(reading).c_str());
    return EXIT_BAD_INPUT;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pe-twin: %s: %s\n", host::ShowPath(reading).c_str(), e.what());
    return EXIT_BAD_INPUT;
  }
  try {
    host::WriteOutput(output, result);
  } catch (const host::UsageError &e) {  // the output is one of the inputs
    std::fprintf(stderr, "pe-twin: %s\n", e.what());
    return EXIT_USAGE;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pe-twin: %s\n", e.what());
    return EXIT_OUTPUT;
  }
  return EXIT_OK;
}
