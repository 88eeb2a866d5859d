// The DXE images' build step: drops the DOS program between the DOS and PE
// headers, as `fwpack compact` does, without building the rest of fwpack
// first (the main job's build needs nothing else of it).
// Exit status as fwpack's: 1 bad input, 2 usage, 3 output not written.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "file_io.h"
#include "pe_image.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pe-compact INPUT OUTPUT\n");
    return fw::EXIT_USAGE;
  }
  const std::string input = argv[1], output = argv[2];
  pe::Bytes result;
  try {
    pe::Image image = pe::ParsePe(fw::ReadInput(input));
    pe::CheckLoadable(image);
    result = pe::CompactHeaders(image);
  } catch (const fw::InputError &e) {
    std::fprintf(stderr, "pe-compact: %s\n", e.what());
    return fw::EXIT_BAD_INPUT;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "pe-compact: %s: out of memory\n", fw::ShowPath(input).c_str());
    return fw::EXIT_BAD_INPUT;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pe-compact: %s: %s\n", fw::ShowPath(input).c_str(), e.what());
    return fw::EXIT_BAD_INPUT;
  }
  try {
    fw::WriteOutput(output, result);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pe-compact: %s\n", e.what());
    return fw::EXIT_OUTPUT;
  }
  return fw::EXIT_OK;
}
