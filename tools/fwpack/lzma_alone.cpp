#include "lzma_alone.h"

#include <lzma.h>

#include <algorithm>
#include <string>

#include "host/pe_image.h"

namespace fw {

using host::FormatError;

namespace {

// The decoder's dictionary is sized from the header; a damaged header must not
// make it reserve more than this.
constexpr uint64_t DECODER_MEMORY_LIMIT = 320ull << 20;

struct Stream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&s); }
};

const char *Reason(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "its dictionary is larger than the decoder allows";
    case LZMA_FORMAT_ERROR: return "the header is not an LZMA header";
    case LZMA_OPTIONS_ERROR: return "the header's properties are invalid";
    case LZMA_DATA_ERROR: return "the compressed data is corrupt";
    case LZMA_BUF_ERROR: return "the compressed data ends too early";
    default: return "liblzma failed";
  }
}

}  // namespace

uint64_t LzmaDeclaredSize(const uint8_t *data, size_t size) {
  if (size < LZMA_ALONE_HEADER_SIZE)
    throw FormatError("LZMA stream of " + std::to_string(size) + " bytes is shorter than its 13-byte header");
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | data[5 + i];
  return v;
}

std::vector<uint8_t> LzmaDecode(const uint8_t *data, size_t size, uint64_t maxOutput) {
  uint64_t declared = LzmaDeclaredSize(data, size);
  if (declared == LZMA_SIZE_UNKNOWN) throw FormatError("LZMA header leaves the uncompressed size open");
  if (declared > maxOutput)
    throw FormatError("LZMA header states " + std::to_string(declared) + " uncompressed bytes, more than the " +
                      std::to_string(maxOutput) + " allowed");
  Stream st;
  lzma_ret r = lzma_alone_decoder(&st.s, DECODER_MEMORY_LIMIT);
  if (r != LZMA_OK) throw FormatError(std::string("LZMA decoder: ") + Reason(r));
  // One byte more than stated, to see a stream that would run on.
  std::vector<uint8_t> out(size_t(declared) + 1);
  st.s.next_in = data;
  st.s.avail_in = size;
  st.s.next_out = out.data();
  st.s.avail_out = out.size();
  r = lzma_code(&st.s, LZMA_FINISH);
  if (r != LZMA_STREAM_END) throw FormatError(std::string("LZMA stream: ") + Reason(r));
  if (st.s.total_out != declared)
    throw FormatError("LZMA stream gives " + std::to_string(st.s.total_out) + " bytes, its header states " +
                      std::to_string(declared));
  if (st.s.avail_in != 0)
    throw FormatError("LZMA stream ends " + std::to_string(st.s.avail_in) + " bytes before its section does");
  out.resize(size_t(declared));
  return out;
}

LzmaHeader LzmaHeaderOf(const uint8_t *data, size_t size) {
  LzmaHeader h;
  h.size = LzmaDeclaredSize(data, size);
  h.properties = data[0];
  h.dictionary = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24;
  return h;
}

LzmaSettings LzmaSettingsLike(const LzmaHeader &header, uint32_t preset, size_t dataSize) {
  LzmaSettings s;
  s.preset = preset;
  s.properties = header.properties;
  uint64_t needed = LZMA_DICT_SIZE_MIN;
  for (unsigned n = 12; n < 32 && needed < dataSize; n++) {
    needed = uint64_t(1) << n;
    if (needed < dataSize && (needed | needed >> 1) >= dataSize) needed |= needed >> 1;
  }
  uint64_t dictionary = std::min<uint64_t>({header.dictionary, needed, LZMA_MAX_ENCODER_DICTIONARY});
  s.dictionary = uint32_t(std::max<uint64_t>(dictionary, LZMA_DICT_SIZE_MIN));
  return s;
}

std::vector<uint8_t> LzmaEncode(const std::vector<uint8_t> &data, const LzmaSettings &settings) {
  lzma_options_lzma options;
  if (settings.preset > 9 || lzma_lzma_preset(&options, settings.preset | (settings.extreme ? LZMA_PRESET_EXTREME : 0)))
    throw std::invalid_argument("LZMA preset " + std::to_string(settings.preset) + " is not valid");
  if (settings.properties >= 9 * 5 * 5)
    throw std::invalid_argument("LZMA properties " + host::Hex(settings.properties) + " are not valid");
  options.lc = settings.properties % 9;
  options.lp = settings.properties / 9 % 5;
  options.pb = settings.properties / 45;
  options.dict_size = settings.dictionary;
  // The size goes into the header; no end marker behind the data.
  options.ext_flags = 0;
  options.ext_size_low = options.ext_size_high = 0;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream st;
  lzma_ret r = lzma_raw_encoder(&st.s, filters);
  if (r == LZMA_OPTIONS_ERROR) throw std::invalid_argument("LZMA encoder: the settings are not valid");
  if (r != LZMA_OK) throw std::runtime_error(std::string("LZMA encoder: ") + Reason(r));
  std::vector<uint8_t> out(LZMA_ALONE_HEADER_SIZE + data.size() + data.size() / 8 + 4096);
  out[0] = uint8_t(options.lc + 9 * (options.lp + 5 * options.pb));
  for (int i = 0; i < 4; i++) out[1 + i] = uint8_t(options.dict_size >> (8 * i));
  uint64_t size = data.size();
  for (int i = 0; i < 8; i++) out[5 + i] = uint8_t(size >> (8 * i));
  st.s.next_in = data.data();
  st.s.avail_in = data.size();
  size_t written = LZMA_ALONE_HEADER_SIZE;
  while (true) {
    st.s.next_out = out.data() + written;
    st.s.avail_out = out.size() - written;
    r = lzma_code(&st.s, LZMA_FINISH);
    written = out.size() - st.s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) throw std::runtime_error(std::string("LZMA encoder: ") + Reason(r));
    if (st.s.avail_out == 0) out.resize(out.size() * 2);
  }
  out.resize(written);
  return out;
}

}  // namespace fw
