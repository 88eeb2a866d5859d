// The boot program's GDB remote protocol layer on any byte stream: the input
// is what a debugger sends, served by one session against a small target
// that stops again at once whenever it is resumed. The session must never
// crash, hang or write anything a debugger cannot read: every byte it writes
// is an acknowledgement or a packet whose checksum holds, and the stream
// ends whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tools/boot/gdb/packet.h"
#include "tools/boot/gdb/session.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  __builtin_printf("%s\n", what);
  std::abort();
}

class InputConnection : public gdb::Connection {
 public:
  InputConnection(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  // Short reads, as a pipe gives them, so that packets straddle reads.
  size_t Read(char *buffer, size_t size) override {
    size_t n = std::min({size, size_ - at_, (size_t)7});
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return n;
  }
  bool Ready() override { return true; }
  void Write(std::string_view bytes) override {
    for (char c : bytes) switch (reader_.Feed(c)) {
        case gdb::PacketReader::Event::None:
        case gdb::PacketReader::Event::Packet:
        case gdb::PacketReader::Event::Ack:
        case gdb::PacketReader::Event::Nack:
          break;
        default:
          Fail("the session wrote a byte a debugger cannot read");
      }
  }
  bool Clean() const { return !reader_.InPacket(); }

 private:
  const uint8_t *data_;
  size_t size_, at_ = 0;
  gdb::PacketReader reader_;  // the debugger's view of what was written
};

class SmallTarget : public gdb::Target {
 public:
  explicit SmallTarget(bool x64) : x64_(x64) {}
  const gdb::Arch &arch() const override { return x64_ ? gdb::X86_64() : gdb::I386(); }
  bool ReadRegister(unsigned n, uint8_t *out) override {
    if (n >= arch().registers.size()) Fail("register index out of range");
    if (n == 3) return false;
    std::memset(out, (int)n, arch().registers[n].bits / 8);
    return true;
  }
  bool WriteRegister(unsigned n, const uint8_t *) override {
    if (n >= arch().registers.size()) Fail("register index out of range");
    return n != 5;
  }
  size_t ReadMemory(uint64_t address, uint8_t *out, size_t size) override {
    if (address < 0x1000 || address >= 0x3000) return 0;
    size_t n = std::min<uint64_t>(size, 0x3000 - address);
    std::memcpy(out, memory_ + (address - 0x1000), n);
    return n;
  }
  std::string WriteMemory(uint64_t address, const uint8_t *data, size_t size) override {
    if (address < 0x1000 || address >= 0x3000 || size > 0x3000 - address) return "not RAM";
    std::memcpy(memory_ + (address - 0x1000), data, size);
    return "";
  }
  std::string InsertPoint(gdb::PointKind, uint64_t address, uint64_t length) override {
    if (!length || length > 0x100) return "bad length";
    return points_.emplace(address, length).second ? "" : "already there";
  }
  std::string RemovePoint(gdb::PointKind, uint64_t address, uint64_t) override {
    return points_.erase(address) ? "" : "none there";
  }
  std::string Libraries() override {
    return "<library-list><library name=\"/b/BoardInitPei.debug.efi\"><segment address=\"0xfff00220\"/></library>"
           "</library-list>";
  }
  std::string ExecFile() override { return "/b/BoardInitPei.efi"; }
  std::optional<uint64_t> ExecOffset() override { return 0xeff00000; }
  bool Monitor(const std::string &command, std::string &output) override {
    output = "ran " + command.substr(0, 2000) + "\n";
    return command == "help";
  }

 private:
  bool x64_;
  uint8_t memory_[0x2000] = {};
  std::map<uint64_t, uint64_t> points_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  InputConnection connection(data + 1, size - 1);
  SmallTarget target(data[0] & 1);
  gdb::Session session(connection, target);
  static const gdb::Stop kStops[] = {
      {gdb::Stop::Kind::SoftwareBreak},         {gdb::Stop::Kind::Signal, 2},
      {gdb::Stop::Kind::WriteWatch, 5, 0x1234}, {gdb::Stop::Kind::Library},
      {gdb::Stop::Kind::AccessWatch, 5, 0x10},  {gdb::Stop::Kind::HardwareBreak},
  };
  try {
    gdb::Stop stop = {};
    for (unsigned round = 0;; round++) {
      gdb::Resume how = session.Stopped(stop);
      if (how == gdb::Resume::Detach || how == gdb::Resume::Kill) break;
      // Running: the debugger's next bytes may interrupt it.
      session.Interrupted();
      if (round % 5 == 4) session.Output("progress\n");
      stop = kStops[round % std::size(kStops)];
    }
    session.Exited(data[0] >> 4);
  } catch (const gdb::StreamError &) {
  }
  if (!connection.Clean()) Fail("the session left a reply cut");
  return 0;
}
