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

// Encodes with the given liblzma preset (0-9) and the literal and position
// bits of `properties` (the first header byte of the stream being replaced).
// The encoder leaves the size open and ends the stream with an end marker;
// firmware decoders want the size, so it is written into the header.
std::vector<uint8_t> LzmaEncode(const std::vector<uint8_t> &data, uint32_t preset, uint8_t properties);

}  // namespace fw
