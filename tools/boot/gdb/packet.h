// The GDB remote protocol's framing: packets `$payload#checksum`, the
// acknowledgements `+` and `-`, and the interrupt byte 0x03 the debugger
// sends while the target runs. Hexadecimal fields as the packets carry them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gdb {

// The longest packet taken, as it comes over the wire (declared as
// PacketSize in the reply to qSupported).
constexpr size_t kMaxPacketSize = 0x4000;

// A stream that cannot be read on: oversized, truncated or garbled packets,
// or the connection gone. It ends the session.
struct StreamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Splits the debugger's bytes into what they mean, one byte at a time.
class PacketReader {
 public:
  enum class Event { None, Packet, BadChecksum, Interrupt, Ack, Nack };
  // Throws StreamError for a packet longer than kMaxPacketSize, a checksum
  // that is not two hexadecimal digits, or a byte outside a packet that is
  // none of `$`, `+`, `-` and 0x03.
  Event Feed(char byte);
  // The payload of the last packet, escapes resolved.
  const std::string &payload() const { return payload_; }
  // Inside a packet: the end of the stream now cuts it.
  bool InPacket() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Body, Escape, Check1, Check2 };
  State state_ = State::Idle;
  std::string payload_;
  size_t raw_ = 0;  // bytes of the packet on the wire
  uint8_t sum_ = 0, given_ = 0;
};

// A reply as it goes over the wire: `$`, the payload with `#`, `$`, `}` and
// `*` escaped (so that no byte reads as a run length), `#` and the checksum.
std::string Frame(std::string_view payload);

std::string HexEncode(std::string_view bytes);
std::string HexEncode(const uint8_t *bytes, size_t size);
// Pairs of hexadecimal digits; nothing when a digit is not one or one is left over.
std::optional<std::string> HexDecode(std::string_view hex);
// A hexadecimal number of 1 to 16 digits; nothing otherwise.
std::optional<uint64_t> ParseHex(std::string_view text);
// Lower-case digits, no prefix, as the protocol writes numbers.
std::string HexNumber(uint64_t value);

// Splits `text` at each `separator`.
std::vector<std::string_view> Split(std::string_view text, char separator);

}  // namespace gdb
