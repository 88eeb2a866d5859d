#include "lzma_alone.h"

#include <lzma.h>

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

std::vector<uint8_t> LzmaEncode(const std::vector<uint8_t> &data, uint32_t preset, uint8_t properties) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset)) throw std::invalid_argument("LZMA preset " + std::to_string(preset) + " is not valid");
  options.lc = properties % 9;
  options.lp = properties / 9 % 5;
  options.pb = properties / 45;
  Stream st;
  lzma_ret r = lzma_alone_encoder(&st.s, &options);
  if (r != LZMA_OK) throw std::runtime_error(std::string("LZMA encoder: ") + Reason(r));
  std::vector<uint8_t> out(data.size() + data.size() / 8 + 4096);
  st.s.next_in = data.data();
  st.s.avail_in = data.size();
  while (true) {
    st.s.next_out = out.data() + st.s.total_out;
    st.s.avail_out = out.size() - st.s.total_out;
    r = lzma_code(&st.s, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) throw std::runtime_error(std::string("LZMA encoder: ") + Reason(r));
    if (st.s.avail_out == 0) out.resize(out.size() * 2);
  }
  out.resize(st.s.total_out);
  uint64_t size = data.size();
  for (int i = 0; i < 8; i++) out[5 + i] = uint8_t(size >> (8 * i));
  return out;
}

}  // namespace fw
