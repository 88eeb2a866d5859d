// The GDB remote protocol layer of the boot program's debugger: framing,
// acknowledgements, the packets the session serves and the stream errors
// that end it, against a target made of a few registers and bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "tools/boot/gdb/packet.h"
#include "tools/boot/gdb/session.h"

namespace {

using gdb::PacketReader;
using gdb::PointKind;
using gdb::Resume;
using gdb::Session;
using gdb::Stop;
using gdb::StreamError;

// The debugger's side of the wire: bytes to hand out, in as many reads as
// they were queued, and what the session wrote.
class WireConnection : public gdb::Connection {
 public:
  // Each element is handed out by its own Read, so a test decides where the byte stream is split.
  // Bytes of two elements do not come back from one call.
  std::vector<std::string> chunks;
  std::string written;
  // Returns 0 once nothing is queued, which the session takes as the end of the debugger's input.
  // A chunk larger than the buffer keeps its unread tail at the front for the next call.
  size_t Read(char *buffer, size_t size) override {
    if (chunks.empty()) return 0;
    std::string &c = chunks.front();
    size_t n = std::min(size, c.size());
    std::memcpy(buffer, c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks.erase(chunks.begin());
    return n;
  }
  bool Ready() override { return closed || !chunks.empty(); }
  void Write(std::string_view bytes) override { written += bytes; }
  void Packet(const std::string &payload) { chunks.push_back(gdb::Frame(payload)); }
  bool closed = false;  // Ready at the end, as a closed descriptor is
};

// What the session wrote, as the debugger reads it: acknowledgements as
// "+" and "-", packets by payload. Every checksum must hold.
std::vector<std::string> Replies(const std::string &wire) {
  // The reader the session uses for gdb's packets also decodes the session's own output, so a
  // framing error in a reply shows up here as a failed event or a thrown StreamError.
  PacketReader reader;
  std::vector<std::string> out;
  for (char c : wire) switch (reader.Feed(c)) {
      case PacketReader::Event::Packet: out.push_back("$" + reader.payload()); break;
      case PacketReader::Event::Ack: out.push_back("+"); break;
      case PacketReader::Event::Nack: out.push_back("-"); break;
      case PacketReader::Event::None: break;
      // BadChecksum and Interrupt land here, since a session has no reason to send either.
      default: ADD_FAILURE() << "unexpected byte from the session"; break;
    }
  EXPECT_FALSE(reader.InPacket()) << "a reply is cut";
  return out;
}

// A target whose whole state is public, so a test can set it up beforehand and inspect what the
// packets did to it afterwards. Errors come back as false, a short count or a reason string, and
// the tests check how the session turns each into a reply.
class FakeTarget : public gdb::Target {
 public:
  // Indexed by gdb's register number, 0 to 39. The two accessors check for the x87 range but not
  // for the end of the array, so the caller must keep n below 40; the packet p28 (hexadecimal, 40)
  // tests that bound.
  uint32_t regs[40] = {};
  std::map<uint64_t, uint8_t> memory;
  std::vector<std::string> points;  // "Z0,2000,1" as placed
  std::string refusePoints;         // reason, for watchpoints
  FakeTarget() {
    // Register 0 holds 0x11111111 and register 7 holds 0x88888888. Their four bytes are equal, so
    // the byte order on the wire shows in eip instead: 0xFFF00220 is sent as 2002f0ff.
    for (unsigned i = 0; i < 8; i++) regs[i] = 0x11111111u * (i + 1);
    regs[8] = 0xFFF00220;  // eip
    // Each byte holds the low eight bits of its address, so 0x1ffe reads as fe. Addresses missing
    // from the map count as unreadable.
    for (uint64_t a = 0x1000; a < 0x2000; a++) memory[a] = (uint8_t)a;
  }
  const gdb::Arch &arch() const override { return gdb::I386(); }
  bool ReadRegister(unsigned n, uint8_t *out) override {
    if (n >= 16 && n < 24) return false;  // the x87 stack is not kept
    std::memcpy(out, &regs[n], 4);
    return true;
  }
  bool WriteRegister(unsigned n, const uint8_t *in) override {
    if (n >= 16 && n < 24) return false;
    std::memcpy(&regs[n], in, 4);
    return true;
  }
  size_t ReadMemory(uint64_t address, uint8_t *out, size_t size) override {
    size_t n = 0;
    // Stops at the first address missing from the map: eight bytes asked for at 0x1ffe give two,
    // and at 0x5000 none, which the session answers with E14. Checking count first matters,
    // because operator[] alone would create the missing byte.
    for (; n < size && memory.count(address + n); n++) out[n] = memory[address + n];
    return n;
  }
  // An empty string means success; any other text is the reason for the refusal, which the session
  // logs. Writing to an address outside the map adds it.
  std::string WriteMemory(uint64_t address, const uint8_t *data, size_t size) override {
    if (address >= 0xFFF00000) return "flash cannot be written";
    for (size_t i = 0; i < size; i++) memory[address + i] = data[i];
    return "";
  }
  std::string InsertPoint(PointKind kind, uint64_t address, uint64_t length) override {
    if (kind >= PointKind::WriteWatch && !refusePoints.empty()) return refusePoints;
    // The point is kept as text made of kind, address and length. RemovePoint builds the same
    // text, so the three values must match exactly for a point to be found.
    points.push_back("Z" + std::to_string((int)kind) + "," + gdb::HexNumber(address) + "," + gdb::HexNumber(length));
    return "";
  }
  std::string RemovePoint(PointKind kind, uint64_t address, uint64_t length) override {
    std::string key = "Z" + std::to_string((int)kind) + "," + gdb::HexNumber(address) + "," + gdb::HexNumber(length);
    // One matching entry is erased per call, so removing the same point a second time is refused.
    auto it = std::find(points.begin(), points.end(), key);
    if (it == points.end()) return "none placed there";
    points.erase(it);
    return "";
  }
  std::string Libraries() override { return "<library-list/>"; }
  std::string ExecFile() override { return "/images/BoardInitPei.efi"; }
  // The unsigned difference is 0xEFF00000, which qOffsets reports for text, data and bss alike.
  std::optional<uint64_t> ExecOffset() override { return 0xFFF00000u - 0x10000000u; }
  // The output is filled in either way. The result decides whether OK or E01 follows it on the
  // wire.
  bool Monitor(const std::string &command, std::string &output) override {
    if (command == "help") {
      output = "help: this text\n";
      return true;
    }
    output = "unknown command '" + command + "'\n";
    return false;
  }
};

// One session over a script of packets: each is answered in turn until one
// resumes the target, which Serve returns.
struct Wire {
  // The order of these members matters: they are initialised as declared, so the connection and
  // the target exist before the session that is built on them.
  WireConnection connection;
  FakeTarget target;
  Session session{connection, target};
  std::vector<std::string> logged;
  Wire() {
    // The callback holds this object's address, so a Wire has to stay where it was constructed.
    session.log = [this](const std::string &line) { logged.push_back(line); };
  }
  // The replies to `packets`, without the acknowledgements, and how the target goes on.
  std::vector<std::string> Serve(const std::vector<std::string> &packets, Resume *resume = nullptr,
                                 const Stop &stop = {}) {
    // Everything is queued before the session runs. The last packet must resume, detach or kill;
    // otherwise the session reads on to the end of the input and Stopped throws.
    for (auto &p : packets) connection.Packet(p);
    // Drops what earlier calls wrote. The stop reply that answers an earlier resumption is written
    // inside Stopped, so it is still among the replies.
    connection.written.clear();
    Resume how = session.Stopped(stop);
    if (resume) *resume = how;
    std::vector<std::string> out;
    // A '-' is kept, so a packet the session rejected shows up as an unexpected reply.
    for (auto &r : Replies(connection.written))
      if (r != "+") out.push_back(r);
    return out;
  }
};

TEST(GdbPacketReader, EventsAndErrors) {
  // In the escaped case each special byte follows a '}' and is XORed with 0x20: '#' (0x23) becomes
  // 0x03, '$' (0x24) becomes 0x04 and '}' (0x7D) becomes ']' (0x5D). Its checksum is taken from
  // the last two characters of Frame's output for the same payload, so Frame must escape the same
  // bytes.
  struct Case {
    const char *name;
    std::string bytes;
    std::vector<PacketReader::Event> events;
    std::string payload;
    const char *error;  // a StreamError naming this, or null
  } cases[] = {
      {"packet", "$g#67", {PacketReader::Event::Packet}, "g", nullptr},
      {"bad checksum", "$g#68", {PacketReader::Event::BadChecksum}, "g", nullptr},
      {"acknowledgements and interrupt", "+-\x03", {PacketReader::Event::Ack, PacketReader::Event::Nack,
                                                   PacketReader::Event::Interrupt}, "", nullptr},
      {"escaped bytes", "$X}\x03}\x04}]#" + gdb::Frame("X#$}").substr(gdb::Frame("X#$}").size() - 2),
       {PacketReader::Event::Packet}, "X#$}", nullptr},
      {"upper-case checksum", "$m0,1#FA", {}, "", nullptr},
      {"garbage outside a packet", "x", {}, "", "outside a packet"},
      {"packet start inside a packet", "$g$", {}, "", "inside a packet"},
      {"checksum not hexadecimal", "$g#6z", {}, "", "not hexadecimal"},
      {"oversized packet", "$" + std::string(gdb::kMaxPacketSize + 1, 'a'), {}, "", "oversized"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    PacketReader reader;
    std::vector<PacketReader::Event> events;
    try {
      for (char b : c.bytes)
        if (auto e = reader.Feed(b); e != PacketReader::Event::None) events.push_back(e);
      // Reached when no byte threw, which is wrong for a case that names an error.
      EXPECT_EQ(c.error, nullptr) << "no error";
    } catch (const StreamError &e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // Events seen before the error are not compared.
      continue;
    }
    // This case leaves its events empty in the table, so it has to be checked before the general
    // comparison below.
    if (std::string(c.name) == "upper-case checksum") {
      // 'm','0',',','1' add up to 0xFA, written in capitals.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], PacketReader::Event::Packet);
      continue;
    }
    EXPECT_EQ(events, c.events);
    // An empty payload in the table means that the payload is not checked.
    if (!c.payload.empty()) EXPECT_EQ(reader.payload(), c.payload);
  }
}

TEST(GdbPacketReader, FramedRepliesReadBackWithEveryByte) {
  std::string all;
  for (int b = 0; b < 256; b++) all += (char)b;
  PacketReader reader;
  std::string framed = gdb::Frame(all);
  // No byte in the frame may read as a run length or end it early.
  EXPECT_EQ(framed.find('*'), std::string::npos);
  PacketReader::Event last = PacketReader::Event::None;
  // Keeping just the latest event is enough: had an unescaped '#' ended the packet early, the
  // bytes after it would have thrown or replaced the event.
  for (char c : framed) last = reader.Feed(c);
  EXPECT_EQ(last, PacketReader::Event::Packet);
  EXPECT_EQ(reader.payload(), all);
}

TEST(GdbSession, AnswersEachPacket) {
  // The expected slices are cut from the same text the session serves, so the cases test offsets
  // and lengths rather than the description itself. A reply starts with 'm' when more follows and
  // with 'l' at the end; an offset equal to the size gives a bare 'l'.
  std::string xml = gdb::I386().TargetXml();
  // The order of the cases is part of the test, because all of them run in one session on one
  // target. The memory reads come before the write that changes 0x1000, and the second z0 fails
  // because the first already removed the point. An empty reply is how the session answers a
  // packet it does not support.
  struct Case {
    std::string packet;
    std::string reply;  // without the leading '$'
  } cases[] = {
      {"qSupported:multiprocess+;swbreak+;hwbreak+",
       "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;qXfer:libraries:read+;qXfer:exec-file:read+;"
       "swbreak+;hwbreak+;vContSupported+"},
      {"vMustReplyEmpty", ""},
      {"qTStatus", ""},
      {"?", "T05thread:1;"},
      {"qC", "QC1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"qAttached", "1"},
      {"Hg0", "OK"},
      {"vCont?", "vCont;c;C;s;S"},
      {"qOffsets", "Text=eff00000;Data=eff00000;Bss=eff00000"},
      {"qSymbol::", "OK"},
      {"p8", "2002f0ff"},
      {"p10", "xxxxxxxxxxxxxxxxxxxx"},
      {"p28", "E01"},
      {"pzz", "E01"},
      {"m1000,4", "00010203"},
      {"m1ffe,8", "feff"},  // what can be read from the start
      {"m5000,4", "E14"},
      {"m1000", "E01"},
      {"m1000,0", "E01"},
      {"M1000,2:aabb", "OK"},
      {"M1000,3:aabb", "E01"},
      {"M1000,1:zz", "E01"},
      {"Mfff00000,1:00", "E01"},
      {"X1000,0:", "OK"},
      {"Z0,fff00220,1", "OK"},
      {"z0,fff00220,1", "OK"},
      {"z0,fff00220,1", "E01"},
      {"Z5,1000,1", "E01"},
      {"Z2,1000", "E01"},
      {"qXfer:features:read:target.xml:0,10", "m" + xml.substr(0, 16)},
      {"qXfer:features:read:target.xml:" + gdb::HexNumber(xml.size() - 3) + ",100", "l" + xml.substr(xml.size() - 3)},
      {"qXfer:features:read:target.xml:" + gdb::HexNumber(xml.size()) + ",100", "l"},
      {"qXfer:features:read:other.xml:0,10", "E00"},
      {"qXfer:libraries:read::0,1000", "l<library-list/>"},
      {"qXfer:libraries:read:x:0,1000", "E00"},
      {"qXfer:exec-file:read:1:0,1000", "l/images/BoardInitPei.efi"},
      {"qXfer:exec-file:read::2,3", "mmag"},
      {"vFile:setfs:0", ""},
      {"qFooBar", ""},
  };
  Wire wire;
  std::vector<std::string> packets;
  for (auto &c : cases) packets.push_back(c.packet);
  // Ends the run with a reply of its own, hence one more reply than there are cases.
  packets.push_back("D");
  Resume how;
  auto replies = wire.Serve(packets, &how);
  EXPECT_EQ(how, Resume::Detach);
  // Replies are matched to packets by position, so a missing or extra one would shift every later
  // comparison.
  ASSERT_EQ(replies.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(replies[i], "$" + cases[i].reply) << cases[i].packet;
  EXPECT_EQ(replies.back(), "$OK");
  // What the packets changed in the target.
  EXPECT_EQ(wire.target.memory[0x1000], 0xAA);
  // The malformed writes and the empty X packet that came later left the two bytes of M1000,2:aabb
  // in place.
  EXPECT_EQ(wire.target.memory[0x1001], 0xBB);
  EXPECT_TRUE(wire.target.points.empty());
  // Each refusal is told, with the target's reason.
  ASSERT_EQ(wire.logged.size(), 2u);
  // Two lines for many E01 replies: malformed packets are answered without a log entry, and just
  // the operations the target itself refused are logged.
  EXPECT_EQ(wire.logged[0], "memory write at 0xfff00000 refused: flash cannot be written");
  EXPECT_EQ(wire.logged[1], "breakpoint at 0xfff00220 not removed: none placed there");
}

TEST(GdbSession, RegistersWholeAndOneByOne) {
  Wire wire;
  Resume how;
  // Registers 0 to 31 in order: eight general registers and eip, seven more of four bytes, eight
  // x87 registers of ten bytes each shown as 'x', then eight of four bytes.
  std::string g = std::string("11111111222222223333333344444444555555556666666677777777888888882002f0ff") +
                  std::string(7 * 8, '0') + std::string(8 * 20, 'x') + std::string(8 * 8, '0');
  std::string written = g;
  // Register 0 becomes 0xDEADBEEF, least significant byte first.
  written.replace(0, 8, "efbeadde");
  // With digits in place of 'x', the packet carries values for the x87 registers too, which the
  // target then refuses to store.
  std::replace(written.begin(), written.end(), 'x', '0');
  // Dropping two digits makes the second G one byte short, and P0=01 gives one byte for a
  // four-byte register. Six packets bring five replies, since the final c resumes without one.
  auto replies = wire.Serve({"g", "G" + written, "G" + written.substr(2), "P0=01000000", "P0=01", "cfff00300"}, &how);
  EXPECT_EQ(how, Resume::Continue);
  // An x87 register the target does not keep cannot be written: G fails
  // there, a G of the wrong size and a P of the wrong width at once.
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0], "$" + g);
  EXPECT_EQ(replies[1], "$E01");
  EXPECT_EQ(replies[2], "$E01");
  EXPECT_EQ(replies[3], "$OK");
  EXPECT_EQ(replies[4], "$E01");
  // The value comes from P, which ran after the failed G.
  EXPECT_EQ(wire.target.regs[0], 1u);
  EXPECT_EQ(wire.target.regs[1], 0x22222222u);
  // A resumption at an address moves the instruction pointer there first.
  EXPECT_EQ(wire.target.regs[8], 0xFFF00300u);
}

TEST(GdbSession, StopRepliesTellWhyAndResumptionsSayHow) {
  struct Case {
    const char *name;
    const char *supported;  // what gdb declares
    Stop stop;
    const char *reply;
  } cases[] = {
      {"breakpoint", "swbreak+;hwbreak+", {Stop::Kind::SoftwareBreak}, "T05swbreak:;thread:1;"},
      {"breakpoint, gdb without swbreak", "", {Stop::Kind::SoftwareBreak}, "T05thread:1;"},
      {"hardware breakpoint", "hwbreak+", {Stop::Kind::HardwareBreak}, "T05hwbreak:;thread:1;"},
      {"watchpoint", "", {Stop::Kind::WriteWatch, 5, 0xFD6A0820}, "T05watch:fd6a0820;thread:1;"},
      {"read watchpoint", "", {Stop::Kind::ReadWatch, 5, 0x1000}, "T05rwatch:1000;thread:1;"},
      {"access watchpoint", "", {Stop::Kind::AccessWatch, 5, 0x1000}, "T05awatch:1000;thread:1;"},
      {"image loaded", "", {Stop::Kind::Library}, "T05library:;thread:1;"},
      {"interrupt", "", {Stop::Kind::Signal, 2}, "T02thread:1;"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    Resume how;
    // The first run declares gdb's features and resumes the target, so that the second call to
    // Stopped has a resumption to answer.
    wire.Serve({std::string("qSupported:") + c.supported, "c"}, &how);
    EXPECT_EQ(how, Resume::Continue);
    // The stop is the reply to the resumption, and again to '?'.
    auto replies = wire.Serve({"?", "vCont;c:-1"}, &how, c.stop);
    EXPECT_EQ(how, Resume::Continue);
    // The first reply is sent by Stopped on its own and the second answers '?'. The vCont brings
    // none, because its reply would be the next stop.
    EXPECT_EQ(replies, (std::vector<std::string>{std::string("$") + c.reply, std::string("$") + c.reply}));
  }
  // In a vCont the action that fits thread 1 decides: s:1;c steps, while in s:2;c the step is
  // meant for another thread and the general c applies.
  struct Resumption {
    std::string packet;
    Resume how;
    bool replied;  // with OK
  } resumptions[] = {
      {"c", Resume::Continue, false},        {"s", Resume::Step, false},
      {"C05", Resume::Continue, false},      {"S05;fff00220", Resume::Step, false},
      {"vCont;s:1;c", Resume::Step, false},  {"vCont;s:2;c", Resume::Continue, false},
      {"vCont;C05:p1.1", Resume::Continue, false},
      {"D", Resume::Detach, true},           {"D;1", Resume::Detach, true},
      {"k", Resume::Kill, false},            {"vKill;1", Resume::Kill, true},
  };
  for (auto &r : resumptions) {
    SCOPED_TRACE(r.packet);
    Wire wire;
    Resume how;
    // The three packets in front are resumptions the session cannot carry out. Each must get E01
    // and leave the target stopped, or the packet under test would not be reached.
    auto replies = wire.Serve({"vCont;t:1", "vCont;x", "C", r.packet}, &how);
    EXPECT_EQ(how, r.how);
    std::vector<std::string> expected = {"$E01", "$E01", "$E01"};
    if (r.replied) expected.push_back("$OK");
    EXPECT_EQ(replies, expected);
  }
}

TEST(GdbSession, AcknowledgesResendsAndLeavesAcknowledgementsOff) {
  Wire wire;
  // A packet with a bad checksum gets '-' and is answered when it comes again;
  // a '-' from gdb has the last reply sent again.
  wire.connection.chunks = {"$qC#00", gdb::Frame("qC"), "-", gdb::Frame("QStartNoAckMode"), gdb::Frame("qC"),
                            "$qC#00", gdb::Frame("c")};
  // The '-' brings the second $QC1 with no '+' before it. QStartNoAckMode is itself still
  // acknowledged; after its OK no '+' or '-' is written, and the qC with the bad checksum gets no
  // answer at all.
  Resume how = wire.session.Stopped({});
  EXPECT_EQ(how, Resume::Continue);
  EXPECT_EQ(Replies(wire.connection.written),
            (std::vector<std::string>{"-", "+", "$QC1", "$QC1", "+", "$OK", "$QC1"}));
}

TEST(GdbSession, StreamsThatCannotBeReadOnEndTheSession) {
  struct Case {
    const char *name;
    std::vector<std::string> chunks;
    const char *error;
  } cases[] = {
      {"end of input", {gdb::Frame("qC")}, "end of the debugger's input"},
      {"end of input inside a packet", {"$qC#6"}, "truncated packet"},
      {"nine bad checksums in a row", std::vector<std::string>(9, "$qC#00"), "9 packets in a row with bad checksums"},
      {"oversized packet", {"$" + std::string(gdb::kMaxPacketSize + 1, 'm')}, "oversized packet"},
      {"garbage", {"hello"}, "byte 0x68 outside a packet"},
  };
  // Each stream holds just enough to cause its error. With exactly nine bad packets queued, a
  // session that tolerated more would run out of input and report that instead, failing the
  // message check.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    wire.connection.chunks = c.chunks;
    try {
      wire.session.Stopped({});
      ADD_FAILURE() << "the session went on";
    } catch (const StreamError &e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(GdbSession, InterruptWhileRunningAndPacketsHeldForTheStop) {
  Wire wire;
  // Interrupts are looked for while the target runs, so it has to be resumed first.
  wire.Serve({"c"});
  EXPECT_FALSE(wire.session.Interrupted());
  // A packet that comes while the target runs is acknowledged and answered after the stop.
  wire.connection.Packet("qC");
  // The interrupt is a bare byte on the wire, without framing or checksum.
  wire.connection.chunks.push_back("\x03");
  wire.connection.written.clear();
  // One call reads past the waiting packet to the interrupt behind it, acknowledging the packet on
  // the way but leaving its answer for later.
  EXPECT_TRUE(wire.session.Interrupted());
  EXPECT_EQ(Replies(wire.connection.written), (std::vector<std::string>{"+"}));
  Resume how;
  auto replies = wire.Serve({"k"}, &how, {Stop::Kind::Signal, 2});
  EXPECT_EQ(how, Resume::Kill);
  // The stop reply goes out first, then the answer to the held qC, and then k is read.
  EXPECT_EQ(replies, (std::vector<std::string>{"$T02thread:1;", "$QC1"}));
  // A stopped target takes no interrupt; a closed stream while running ends the session.
  EXPECT_FALSE(wire.session.Interrupted());
  Wire closing;
  closing.Serve({"c"});
  closing.connection.chunks.push_back("$q");
  // With closed set, Ready stays true after the partial packet is consumed, so the session reads
  // again, gets 0 and sees the end of the stream instead of assuming that nothing is waiting.
  closing.connection.closed = true;
  EXPECT_THROW(closing.session.Interrupted(), StreamError);
}

TEST(GdbSession, MonitorOutputAndExitStatus) {
  Wire wire;
  Resume how;
  auto replies = wire.Serve({"qRcmd," + gdb::HexEncode("help"), "qRcmd," + gdb::HexEncode("frobnicate"), "qRcmd,zz",
                             "c"},
                            &how);
  // A failed command still has its output sent before the E01. Text that is not hexadecimal gets
  // E01 alone.
  EXPECT_EQ(replies, (std::vector<std::string>{"$O" + gdb::HexEncode("help: this text\n"), "$OK",
                                               "$O" + gdb::HexEncode("unknown command 'frobnicate'\n"), "$E01",
                                               "$E01"}));
  wire.connection.written.clear();
  wire.session.Output("simboot: port 0x80 written\n");
  // The exit status is sent as two hexadecimal digits, so 1 becomes W01.
  wire.session.Exited(1);
  EXPECT_EQ(Replies(wire.connection.written),
            (std::vector<std::string>{"$O" + gdb::HexEncode("simboot: port 0x80 written\n"), "$W01"}));
}

}  // namespace
