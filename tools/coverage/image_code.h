// The code of one image as the coverage report counts it: the functions the
// linker map names, each decoded by recursive descent from its start (data
// is never taken for code), split into basic blocks, with the two directions
// of every conditional branch. The map is checked against the image first.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace cov {

// An image or map that cannot be used: missing, damaged, or not each other's.
// The message is one line and names the file.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Instruction {
  uint32_t rva = 0;
  uint8_t size = 0;
  std::string text;  // Intel syntax; a direct target as "0x1234 <Function+0x10>"
};

// A conditional branch: taken goes to `target`, not taken to `fallThrough`
// (its end). `target` may be another function's start (a conditional tail call).
struct Branch {
  uint32_t site = 0, fallThrough = 0, target = 0;
};

struct Block {
  uint32_t start = 0, end = 0;
  size_t firstInstruction = 0, instructionCount = 0;  // into Function::instructions
  int branch = -1;                                    // index into Function::branches when the block ends in one
};

struct Function {
  std::string name;
  uint32_t rva = 0, size = 0;
  std::vector<Instruction> instructions;  // reachable ones, by address
  std::vector<Block> blocks;              // by address
  std::vector<Branch> branches;           // by site
  // What the decoding could not follow (an indirect jump's targets).
  std::vector<std::string> notes;
};

struct ImageCode {
  std::string name;  // file name
  uint16_t machine = 0;
  uint64_t fileSize = 0, fileHash = 0;
  std::vector<Function> functions;  // by address
  // The executable sections as the emulator maps them, [start, end) by RVA,
  // in order: where a record's blocks can lie.
  std::vector<std::pair<uint32_t, uint32_t>> code;

  // The function that holds `rva` in its extent, or nullptr.
  const Function *FunctionAt(uint32_t rva) const;
};

// Reads the image and the map beside it (X.efi -> X.map) and decodes every
// function. Throws InputError for an image that cannot be read or a map that
// does not describe it: sections that differ, functions outside code, or
// code that does not decode as the map says (bytes that are no instruction,
// a function that runs past its end, a call or jump into the middle of
// another function).
ImageCode AnalyseImage(const std::string &imagePath, const std::string &mapPath);

// "Function+0x12" for an RVA inside a function, else "0x1234".
std::string Describe(const ImageCode &image, uint32_t rva);

}  // namespace cov
