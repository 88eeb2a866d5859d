// LZMA streams in the "alone" form (13-byte header: properties, dictionary
// size, 64-bit uncompressed size), as firmware volumes carry them in
// GUID-defined sections. Both directions go through liblzma.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fw {

constexpr size_t LZMA_ALONE_HEADER_SIZE = 13;
constexpr uint64_t LZMA_SIZE_UNKNOWN = ~uint64_t(0);

// The uncompressed size the header states (LZMA_SIZE_UNKNOWN when it leaves it
// open); throws host::FormatError for a stream shorter than its header.
uint64_t LzmaDeclaredSize(const uint8_t *data, size_t size);

// Decodes a whole stream. The header must state the size, at most maxOutput
// bytes, before anything is allocated; the stream must produce exactly that
// many bytes and end where the input ends. Faults throw host::FormatError.
std::vector<uint8_t> LzmaDecode(const uint8_t *data, size_t size, uint64_t maxOutput);

// The preset a compressed volume is written with again unless --lzma-preset
// says otherwise: with the old stream's own dictionary, lc, lp and pb, the
// smallest streams of Debian's firmware images (no larger than the LZMA SDK's
// level 5 made them) in about 2 s for OVMF's 13.5 MB; 7-9 give the same
// there, as they differ in dictionary size alone.
constexpr uint32_t LZMA_DEFAULT_PRESET = 6;

// What the 13-byte header of a stream states.
struct LzmaHeader {
  uint8_t properties = 0;  // lc + 9 * (lp + 5 * pb)
  uint32_t dictionary = 0;
  uint64_t size = 0;
};
// Throws host::FormatError for a stream shorter than its header.
LzmaHeader LzmaHeaderOf(const uint8_t *data, size_t size);

// The largest dictionary the encoder is given, whatever a header asks for
// (64 MiB: the LZMA SDK's largest level; liblzma needs about ten times the
// dictionary in memory to encode).
constexpr uint32_t LZMA_MAX_ENCODER_DICTIONARY = 64u << 20;

// How to encode: a liblzma preset (0-9, in its extreme form or not) for the
// mode, match finder and match lengths, and the literal and position
// bits and dictionary size of the stream being replaced.
struct LzmaSettings {
  uint32_t preset = 6;
  bool extreme = false;
  uint8_t properties = 0x5D;  // lc 3, lp 0, pb 2
  uint32_t dictionary = 1u << 23;
};

// The settings that reproduce a stream's own parameters with `preset`: its
// properties byte, and its dictionary, no larger than the data needs (the
// smallest size of the form 2^n or 3 * 2^(n-1) that covers it, at least
// 4 KiB) nor than LZMA_MAX_ENCODER_DICTIONARY.
LzmaSettings LzmaSettingsLike(const LzmaHeader &header, uint32_t preset, size_t dataSize);

// An alone stream of `data`: header with the properties, the dictionary and
// the uncompressed size (firmware decoders want the size), and no end
// marker after the data, as the LZMA SDK's encoder writes it. Throws
// std::invalid_argument for settings liblzma does not take.
std::vector<uint8_t> LzmaEncode(const std::vector<uint8_t> &data, const LzmaSettings &settings);

}  // namespace fw
