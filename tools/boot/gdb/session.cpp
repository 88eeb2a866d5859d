/*
 * Runs the debugger's side of a debugging session: while the target is stopped it answers packets
 * until one of them resumes the target, and while the target runs it watches for an interrupt. The
 * caller alternates between Stopped, which blocks, and Interrupted, which does not, and reports
 * the end through Exited. Both draw on the same input buffer and packet reader, so a packet begun
 * in one can be finished in the other. Handlers return their reply as text, an empty one meaning
 * the request is not supported, and the Target does the work on registers, memory and points.
 */
#include "tools/boot/gdb/session.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace gdb {

namespace {

// The count has to exceed this, so the ninth bad packet in a row ends the session.
constexpr unsigned kBadChecksumsInARow = 8;
// Bytes of memory or of a document in one reply: hexadecimal doubles memory,
// escapes can double a document's bytes.
constexpr size_t kMaxDataBytes = kMaxPacketSize / 2 - 16;


bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string Hex2(unsigned value) {
  static const char d[] = "0123456789abcdef";
  return {d[(value >> 4) & 15], d[value & 15]};
}

// "offset,length" of a qXfer read, and the reply: `m` and a part, or `l` and the rest.
std::string XferPart(const std::string &document, std::string_view range) {
  auto parts = Split(range, ',');
  if (parts.size() != 2) return "E01";
  auto offset = ParseHex(parts[0]), length = ParseHex(parts[1]);
  if (!offset || !length) return "E01";
  // Reading at or past the end is how gdb finds the document finished; an empty document gives `l`
  // at once.
  if (*offset >= document.size()) return "l";
  // With kMaxDataBytes at 8176, a document of 10000 bytes asked for from offset 0 with length 4000
  // hex comes as `m` and 8176 bytes, then from offset 8176 as `l` and the last 1824.
  size_t n = (size_t)std::min<uint64_t>({*length, document.size() - *offset, kMaxDataBytes});
  return (*offset + n < document.size() ? "m" : "l") + document.substr((size_t)*offset, n);
}

// "annex:offset,length" after the object's name.
bool SplitXfer(std::string_view args, std::string_view &annex, std::string_view &range) {
  size_t colon = args.find(':');
  if (colon == std::string_view::npos) return false;
  annex = args.substr(0, colon);
  range = args.substr(colon + 1);
  return true;
}


}  // namespace

// Each row holds what qSupported announces, the packet prefix that asks for it, and the method
// that serves what follows the prefix. Rows without a packet are announced but change the stop
// replies instead. Handle tries these prefixes before its own cases, so a new row takes precedence
// over them.
const Session::Feature Session::kFeatures[] = {
    {"QStartNoAckMode+", "QStartNoAckMode", &Session::NoAck},
    {"qXfer:features:read+", "qXfer:features:read:", &Session::TargetXml},
    {"qXfer:libraries:read+", "qXfer:libraries:read:", &Session::LibraryList},
    {"qXfer:exec-file:read+", "qXfer:exec-file:read:", &Session::ExecFilePath},
    {"swbreak+", nullptr, nullptr},
    {"hwbreak+", nullptr, nullptr},
    {"vContSupported+", "vCont?", &Session::VContQuery},
};

Session::Session(Connection &connection, Target &target) : connection_(connection), target_(target) {}

// Replaces the whole buffer, so it may be called just when every byte has been consumed. It blocks
// unless the connection is ready, and treats the end of the stream as an error because a session
// needs its debugger.
void Session::Fill() {
  char buffer[4096];
  size_t n = connection_.Read(buffer, sizeof buffer);
  if (n == 0)
    throw StreamError(reader_.InPacket() ? "truncated packet at the end of the debugger's input"
                                         : "end of the debugger's input");
  input_.assign(buffer, n);
  inputAt_ = 0;
}

// Blocks until a packet with a good checksum is in, and returns a copy since the reader reuses its
// payload.
std::string Session::Next() {
  while (true) {
    if (inputAt_ == input_.size()) Fill();
    switch (reader_.Feed(input_[inputAt_++])) {
      case PacketReader::Event::Packet:
        badChecksums_ = 0;
        // Acknowledgements go through SendRaw, not Send, so that lastReply_ keeps the reply a
        // later `-` asks to have repeated.
        if (!noAck_) SendRaw("+");
        return reader_.payload();
      case PacketReader::Event::BadChecksum:
        if (++badChecksums_ > kBadChecksumsInARow)
          throw StreamError("garbled stream: " + std::to_string(badChecksums_) + " packets in a row with bad checksums");
        if (!noAck_) SendRaw("-");
        break;
      case PacketReader::Event::Nack:
        // Before the first reply there is nothing to repeat.
        if (!noAck_ && !lastReply_.empty()) SendRaw(lastReply_);
        break;
      default:  // acknowledgements, and an interrupt that came too late
        break;
    }
  }
}

void Session::SendRaw(const std::string &bytes) { connection_.Write(bytes); }

// The framed bytes are kept whole, so a repeat is identical to what was sent first.
void Session::Send(const std::string &payload) {
  lastReply_ = Frame(payload);
  SendRaw(lastReply_);
}

// Serves one stop from its report to the packet that resumes the target. A continue or step gets
// no reply of its own: the stop reply sent by the next call answers it.
Resume Session::Stopped(const Stop &stop) {
  stopReply_ = StopReply(stop);
  // At the first stop gdb has resumed nothing and waits for no report; it learns the state by
  // asking with `?`, which returns stopReply_.
  if (started_) Send(stopReply_);
  running_ = false;
  while (true) {
    std::string packet;
    // Packets that came while the target ran are answered first, in the order they arrived.
    // Interrupted has already acknowledged them.
    if (!queued_.empty()) {
      packet = queued_.front();
      queued_.erase(queued_.begin());
    } else {
      packet = Next();
    }
    Outcome outcome = Handle(packet);
    if (outcome.reply) Send(*outcome.reply);
    // The switch waits until the OK is sent, so the packet that asked for the mode is handled
    // wholly under the old rules.
    if (noAckAfterReply_) {
      noAck_ = true;
      noAckAfterReply_ = false;
    }
    if (outcome.resume) {
      started_ = true;
      // After a detach or kill running_ stays false, which silences Output and makes Interrupted
      // return at once without touching the connection.
      running_ = *outcome.resume == Resume::Continue || *outcome.resume == Resume::Step;
      return *outcome.resume;
    }
  }
}

// Meant to be polled while the target runs: it consumes what has arrived and returns without
// waiting for more.
bool Session::Interrupted() {
  if (!running_) return false;
  // Bytes left over in the buffer come first, since the connection may show nothing new while an
  // interrupt already lies in input_. Fill is reached just when Ready holds, so it does not block;
  // a debugger that has hung up is noticed here as a StreamError.
  while (inputAt_ < input_.size() || connection_.Ready()) {
    if (inputAt_ == input_.size()) Fill();
    switch (reader_.Feed(input_[inputAt_++])) {
      case PacketReader::Event::Interrupt:
        // Bytes after the interrupt stay in input_ for the next call of Next.
        return true;
      case PacketReader::Event::Packet:
        // All-stop: a packet sent now is answered once the target stops.
        if (!noAck_) SendRaw("+");
        queued_.push_back(reader_.payload());
        break;
      case PacketReader::Event::BadChecksum:
        if (++badChecksums_ > kBadChecksumsInARow)
          throw StreamError("garbled stream: " + std::to_string(badChecksums_) + " packets in a row with bad checksums");
        if (!noAck_) SendRaw("-");
        break;
      default:
        break;
    }
  }
  return false;
}

void Session::Output(std::string_view text) {
  // gdb expects console output from the target just between a resume and the stop reply that ends
  // it.
  if (!running_) return;
  // Half of kMaxDataBytes, 4088 bytes, becomes 8176 digits, which with the `O` stays well within
  // the packet limit.
  for (size_t at = 0; at < text.size(); at += kMaxDataBytes / 2)
    Send("O" + HexEncode(text.substr(at, kMaxDataBytes / 2)));
}

void Session::Exited(int status) {
  running_ = false;
  // Two digits hold the low eight bits: status 256 reads as W00 and -1 as Wff.
  Send("W" + Hex2((unsigned)status & 0xFF));
}

// Builds the `T` reply, for example T05watch:1000;thread:1; for signal 5 and a write watch at
// 0x1000. The thread is fixed at 1, matching the thread queries in Handle.
std::string Session::StopReply(const Stop &stop) const {
  std::string reply = "T" + Hex2((unsigned)stop.signal);
  switch (stop.kind) {
    case Stop::Kind::Signal: break;
    case Stop::Kind::SoftwareBreak:
      // The reason is named just to a gdb that announced it understands it; otherwise the signal
      // alone has to do.
      if (swbreak_) reply += "swbreak:;";
      break;
    case Stop::Kind::HardwareBreak:
      if (hwbreak_) reply += "hwbreak:;";
      break;
    case Stop::Kind::WriteWatch: reply += "watch:" + HexNumber(stop.address) + ";"; break;
    case Stop::Kind::ReadWatch: reply += "rwatch:" + HexNumber(stop.address) + ";"; break;
    case Stop::Kind::AccessWatch: reply += "awatch:" + HexNumber(stop.address) + ";"; break;
    case Stop::Kind::Library: reply += "library:;"; break;
  }
  return reply + "thread:1;";
}

// Maps one packet to a reply, a way to resume, or both. Stopped sends the reply before it acts on
// the resume, so a detach is confirmed while the connection is still being served. No reply at all
// differs from an empty one, which is sent as a packet.
Session::Outcome Session::Handle(std::string_view p) {
  for (auto &f : kFeatures)
    if (f.packet && StartsWith(p, f.packet)) return {(this->*f.serve)(p.substr(std::strlen(f.packet))), {}};
  // The switch below reads p[0], so an empty packet has to leave here.
  if (p.empty()) return {"", {}};
  std::string_view rest = p.substr(1);
  switch (p[0]) {
    case '?': return {stopReply_, {}};
    case 'g': return {rest.empty() ? ReadRegisters() : "E01", {}};
    case 'G': return {WriteRegisters(rest), {}};
    case 'p': return {ReadRegister(rest), {}};
    case 'P': return {WriteRegister(rest), {}};
    case 'm': return {ReadMemory(rest), {}};
    case 'M': return {WriteMemory(rest, false), {}};
    case 'X': return {WriteMemory(rest, true), {}};
    case 'Z': return {Point(rest, true), {}};
    case 'z': return {Point(rest, false), {}};
    case 'c': return ResumeAt(rest, Resume::Continue);
    case 's': return ResumeAt(rest, Resume::Step);
    case 'C':
    case 'S': {
      // The signal is the debugger's to pass on; the board has nothing to take it.
      size_t semi = rest.find(';');
      // The signal must still parse, though it is dropped: C05;1000 continues at 0x1000, and C05
      // where the target stands.
      if (!ParseHex(rest.substr(0, semi))) return {"E01", {}};
      return ResumeAt(semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1),
                      p[0] == 'C' ? Resume::Continue : Resume::Step);
    }
    case 'D': return {"OK", Resume::Detach};
    // `k` has no answer in the protocol, while vKill below is confirmed with OK.
    case 'k': return {std::nullopt, Resume::Kill};
    // There is a single thread, so selecting it or asking whether it lives succeeds whatever the
    // argument.
    case 'H':
    case 'T': return {"OK", {}};
    default: break;
  }
  if (p == "qC") return {"QC1", {}};
  if (p == "qfThreadInfo") return {"m1", {}};
  if (p == "qsThreadInfo") return {"l", {}};
  // Tells gdb it joined a target that already existed, so on quitting it detaches instead of
  // killing.
  if (p == "qAttached" || StartsWith(p, "qAttached:")) return {"1", {}};
  if (p == "qSymbol::") return {"OK", {}};
  if (p == "qOffsets") {
    auto offset = target_.ExecOffset();
    if (!offset) return {"", {}};
    std::string o = HexNumber(*offset);
    // One offset serves all three because the image moves as a whole; 0x1000 gives
    // Text=1000;Data=1000;Bss=1000.
    return {"Text=" + o + ";Data=" + o + ";Bss=" + o, {}};
  }
  if (StartsWith(p, "qSupported")) return {Supported(p.substr(10)), {}};
  if (StartsWith(p, "qRcmd,")) return {MonitorCommand(p.substr(6)), {}};
  if (StartsWith(p, "vCont;")) return VCont(p.substr(6));
  if (p == "vKill" || StartsWith(p, "vKill;")) return {"OK", Resume::Kill};
  return {"", {}};
}

// Features gdb names are remembered for StopReply; those it does not name leave the flags as they
// are.
std::string Session::Supported(std::string_view args) {
  if (StartsWith(args, ":"))
    for (auto feature : Split(args.substr(1), ';')) {
      if (feature == "swbreak+") swbreak_ = true;
      if (feature == "hwbreak+") hwbreak_ = true;
    }
  std::string reply = "PacketSize=" + HexNumber(kMaxPacketSize);
  for (auto &f : kFeatures) reply += std::string(";") + f.supported;
  return reply;
}

std::string Session::NoAck(std::string_view args) {
  if (!args.empty()) return "";
  // The OK itself is still acknowledged; nothing after it.
  noAckAfterReply_ = true;
  return "OK";
}

std::string Session::TargetXml(std::string_view args) {
  std::string_view annex, range;
  // The register description is a single document, so another annex is refused.
  if (!SplitXfer(args, annex, range) || annex != "target.xml") return "E00";
  return XferPart(target_.arch().TargetXml(), range);
}

std::string Session::LibraryList(std::string_view args) {
  std::string_view annex, range;
  if (!SplitXfer(args, annex, range) || !annex.empty()) return "E00";
  return XferPart(target_.Libraries(), range);
}

std::string Session::ExecFilePath(std::string_view args) {
  std::string_view annex, range;
  // The annex is not looked at: there is one process and so one file to name.
  if (!SplitXfer(args, annex, range)) return "E00";
  std::string path = target_.ExecFile();
  if (path.empty()) return "E01";
  return XferPart(path, range);
}

std::string Session::VContQuery(std::string_view args) { return args.empty() ? "vCont;c;C;s;S" : ""; }

std::string Session::ReadRegisters() {
  const Arch &arch = target_.arch();
  std::string out;
  // Sixteen bytes, so a register in the description may have at most 128 bits.
  uint8_t bytes[16];
  for (unsigned i = 0; i < arch.registers.size(); i++) {
    size_t n = arch.registers[i].bits / 8;
    // A register that cannot be read is sent as `x` digits of its full width, two per byte, which
    // keeps the registers after it at their places.
    out += target_.ReadRegister(i, bytes) ? HexEncode(bytes, n) : std::string(2 * n, 'x');
  }
  return out;
}

std::string Session::WriteRegisters(std::string_view hex) {
  const Arch &arch = target_.arch();
  auto bytes = HexDecode(hex);
  // The length is checked against the whole register file before the first write, so the offsets
  // below stay inside the data.
  if (!bytes || bytes->size() != arch.RegisterBytes()) return "E01";
  size_t at = 0;
  for (unsigned i = 0; i < arch.registers.size(); i++) {
    size_t n = arch.registers[i].bits / 8;
    if (!target_.WriteRegister(i, reinterpret_cast<const uint8_t *>(bytes->data() + at))) return "E01";
    at += n;
  }
  return "OK";
}

std::string Session::ReadRegister(std::string_view args) {
  auto n = ParseHex(args);
  const Arch &arch = target_.arch();
  if (!n || *n >= arch.registers.size()) return "E01";
  uint8_t bytes[16];
  size_t size = arch.registers[*n].bits / 8;
  return target_.ReadRegister((unsigned)*n, bytes) ? HexEncode(bytes, size) : std::string(2 * size, 'x');
}

std::string Session::WriteRegister(std::string_view args) {
  size_t eq = args.find('=');
  if (eq == std::string_view::npos) return "E01";
  auto n = ParseHex(args.substr(0, eq));
  const Arch &arch = target_.arch();
  if (!n || *n >= arch.registers.size()) return "E01";
  auto bytes = HexDecode(args.substr(eq + 1));
  // The value must have the register's exact width, since WriteRegister gets a pointer without a
  // length.
  if (!bytes || bytes->size() != arch.registers[*n].bits / 8) return "E01";
  return target_.WriteRegister((unsigned)*n, reinterpret_cast<const uint8_t *>(bytes->data())) ? "OK" : "E01";
}

std::string Session::ReadMemory(std::string_view args) {
  auto parts = Split(args, ',');
  if (parts.size() != 2) return "E01";
  auto address = ParseHex(parts[0]), length = ParseHex(parts[1]);
  if (!address || !length || !*length) return "E01";
  // The distance to the top of the address space: from 0xfffffffffffffff0 it is 16 bytes. At
  // address 0 the subtraction would give 0, so the packet limit stands in.
  uint64_t beforeWrap = *address ? 0 - *address : kMaxDataBytes;
  size_t n = (size_t)std::min<uint64_t>({*length, kMaxDataBytes, beforeWrap});
  std::vector<uint8_t> bytes(n);
  size_t got = target_.ReadMemory(*address, bytes.data(), n);
  if (!got) return "E14";
  // A shorter reply than asked for is allowed, so memory that ends partway yields the bytes before
  // the gap; E14 is left for when the first byte cannot be read.
  return HexEncode(bytes.data(), std::min(got, n));
}

std::string Session::WriteMemory(std::string_view args, bool binary) {
  size_t colon = args.find(':');
  if (colon == std::string_view::npos) return "E01";
  auto parts = Split(args.substr(0, colon), ',');
  if (parts.size() != 2) return "E01";
  auto address = ParseHex(parts[0]), length = ParseHex(parts[1]);
  if (!address || !length) return "E01";
  std::string data;
  if (binary) {
    // The packet reader has already resolved the escapes, so the bytes are taken as they are. A
    // colon among them does no harm, because the first colon ends the header.
    data = std::string(args.substr(colon + 1));
  } else {
    auto decoded = HexDecode(args.substr(colon + 1));
    if (!decoded) return "E01";
    data = *decoded;
  }
  if (data.size() != *length) return "E01";
  // A write of length zero succeeds without reaching the target; gdb uses one to probe whether `X`
  // works. It also keeps the subtraction below from starting at zero bytes.
  if (data.empty()) return "OK";
  // The last byte's address must not wrap: 16 bytes at 0xfffffffffffffff0 are accepted, 17 are
  // refused.
  if (*address + data.size() - 1 < *address) return "E01";
  std::string why = target_.WriteMemory(*address, reinterpret_cast<const uint8_t *>(data.data()), data.size());
  if (why.empty()) return "OK";
  if (log) log("memory write at 0x" + HexNumber(*address) + " refused: " + why);
  return "E01";
}

std::string Session::Point(std::string_view args, bool insert) {
  // Whatever follows the first semicolon, such as conditions, is dropped before the split into
  // type, address and length.
  auto parts = Split(args.substr(0, args.find(';')), ',');
  if (parts.size() != 3 || parts[0].size() != 1 || parts[0][0] < '0' || parts[0][0] > '4') return "E01";
  auto address = ParseHex(parts[1]), length = ParseHex(parts[2]);
  if (!address || !length) return "E01";
  // The digit becomes the enum value directly, so PointKind and kNames must both keep the
  // protocol's order from 0 to 4.
  auto kind = (PointKind)(parts[0][0] - '0');
  std::string why = insert ? target_.InsertPoint(kind, *address, *length) : target_.RemovePoint(kind, *address, *length);
  if (why.empty()) return "OK";
  static const char *const kNames[] = {"breakpoint", "hardware breakpoint", "watchpoint", "read watchpoint",
                                       "access watchpoint"};
  if (log)
    log(std::string(kNames[(int)kind]) + " at 0x" + HexNumber(*address) + (insert ? " not placed: " : " not removed: ") +
        why);
  return "E01";
}

// Moves the program counter first if an address is given. When that fails the reply is E01 without
// a resume, so the target stays stopped.
Session::Outcome Session::ResumeAt(std::string_view address, Resume how) {
  if (!address.empty()) {
    auto at = ParseHex(address);
    const Arch &arch = target_.arch();
    uint8_t bytes[8] = {};
    // Lays the address out low byte first for the processor's word size: 0x1234 becomes 34 12 and
    // zeros.
    for (unsigned i = 0; at && i < arch.bytes; i++) bytes[i] = (uint8_t)(*at >> (8 * i));
    if (!at || !target_.WriteRegister(arch.pc, bytes)) return {"E01", {}};
  }
  return {std::nullopt, how};
}

Session::Outcome Session::VCont(std::string_view args) {
  // The first action that applies to the one thread decides.
  for (auto action : Split(args, ';')) {
    std::string_view thread;
    if (size_t colon = action.find(':'); colon != std::string_view::npos) {
      thread = action.substr(colon + 1);
      action = action.substr(0, colon);
    }
    // Accepts the spellings of thread 1 and of all threads; an action for another thread is passed
    // over.
    if (!thread.empty() && thread != "1" && thread != "-1" && thread != "p1.1" && thread != "p1.-1") continue;
    if (action.empty()) break;
    bool withSignal = action[0] == 'C' || action[0] == 'S';
    // `C` and `S` need a hexadecimal signal after them, which is then ignored; `c` and `s` must
    // stand alone. For s:1;c the first action applies, so the target steps and the `c` is not
    // reached.
    if (withSignal ? !ParseHex(action.substr(1)) : action.size() != 1) break;
    if (action[0] == 'c' || action[0] == 'C') return {std::nullopt, Resume::Continue};
    if (action[0] == 's' || action[0] == 'S') return {std::nullopt, Resume::Step};
    break;
  }
  return {"E01", {}};
}

std::string Session::MonitorCommand(std::string_view args) {
  auto command = HexDecode(args);
  if (!command) return "E01";
  std::string output;
  bool ok = target_.Monitor(*command, output);
  // Output would drop this text because the target is stopped, so the `O` packets are sent from
  // here. They precede the final OK or E01, which Stopped sends once this returns and which ends
  // the command for gdb.
  for (size_t at = 0; at < output.size(); at += kMaxDataBytes / 2)
    Send("O" + HexEncode(std::string_view(output).substr(at, kMaxDataBytes / 2)));
  return ok ? "OK" : "E01";
}

}  // namespace gdb
