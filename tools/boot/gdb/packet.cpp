/*
 * Turns the debugger's byte stream into events and replies into framed packets, and converts the
 * hexadecimal fields inside them. The reader is a state machine that keeps its place between
 * calls, so a packet may arrive split over any number of reads. Checksums cover the bytes as sent,
 * with escapes still in place, in both directions.
 */
#include "tools/boot/gdb/packet.h"

namespace gdb {

namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kDigits[] = "0123456789abcdef";

}  // namespace

// A packet passes through Body, with a detour to Escape after each `}`, then Check1 and Check2.
// The payload stays valid until the next `$` clears it, so a caller must copy it before feeding
// on.
PacketReader::Event PacketReader::Feed(char byte) {
  switch (state_) {
    case State::Idle:
      switch (byte) {
        case '$':
          state_ = State::Body;
          payload_.clear();
          raw_ = 0;
          sum_ = 0;
          return Event::None;
        case '+': return Event::Ack;
        case '-': return Event::Nack;
        case '\x03': return Event::Interrupt;
        default:
          throw StreamError("garbled stream: byte 0x" + std::string{kDigits[(uint8_t)byte >> 4], kDigits[byte & 15]} +
                            " outside a packet");
      }
    case State::Body:
    case State::Escape:
      // In Escape neither `#` nor `$` has its framing meaning; the byte is taken as data.
      if (state_ == State::Body && byte == '#') {
        state_ = State::Check1;
        return Event::None;
      }
      if (state_ == State::Body && byte == '$') throw StreamError("garbled stream: '$' inside a packet");
      // Counts wire bytes, so an escaped byte costs two, and the bound holds even if no `#` ever
      // comes.
      if (++raw_ > kMaxPacketSize)
        throw StreamError("oversized packet: more than " + std::to_string(kMaxPacketSize) + " bytes");
      sum_ += (uint8_t)byte;
      if (state_ == State::Escape) {
        payload_ += (char)(byte ^ 0x20);
        state_ = State::Body;
      } else if (byte == '}') {
        state_ = State::Escape;
      } else {
        payload_ += byte;
      }
      return Event::None;
    case State::Check1:
    case State::Check2: {
      int d = Digit(byte);
      if (d < 0) throw StreamError("garbled stream: checksum digit '" + std::string(1, byte) + "' is not hexadecimal");
      if (state_ == State::Check1) {
        given_ = (uint8_t)(d << 4);
        state_ = State::Check2;
        return Event::None;
      }
      state_ = State::Idle;
      // For `$OK#9a` the sum is 0x4f + 0x4b = 0x9a, and given_ 0x90 joined with the digit 0xa
      // matches it.
      return (uint8_t)(given_ | d) == sum_ ? Event::Packet : Event::BadChecksum;
    }
  }
  return Event::None;
}

// A `#` (0x23) goes out as `}` and 0x03, adding 0x7d + 0x03 = 0x80 to the sum; the uint8_t sum
// wraps modulo 256 as the protocol wants.
std::string Frame(std::string_view payload) {
  std::string out = "$";
  uint8_t sum = 0;
  for (char c : payload) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      sum += (uint8_t)'}';
      c ^= 0x20;
    }
    out += c;
    sum += (uint8_t)c;
  }
  out += '#';
  out += kDigits[sum >> 4];
  out += kDigits[sum & 15];
  return out;
}

std::string HexEncode(const uint8_t *bytes, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; i++) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = Digit(hex[i]), lo = Digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += (char)(hi << 4 | lo);
  }
  return out;
}

std::optional<uint64_t> ParseHex(std::string_view text) {
  // Sixteen digits fill 64 bits exactly, so the shifts below lose nothing.
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int d = Digit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | (uint64_t)d;
  }
  return value;
}

// The loop body runs before the test, so zero gives "0" and not an empty string.
std::string HexNumber(uint64_t value) {
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value);
  return out;
}

// Empty parts are kept: "a,,b" gives three and an empty text gives one. The parts are views into
// `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace gdb
