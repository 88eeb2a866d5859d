// The GDB remote protocol's server side, all-stop mode, one thread: while the
// target is stopped, Stopped() answers the debugger's packets until one of
// them lets the target go on; while it runs, Interrupted() sees a Ctrl-C.
// Optional features are declared in the reply to qSupported from one table,
// each with the packet that serves it; what the session does not know gets
// the empty reply.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/boot/gdb/arch.h"
#include "tools/boot/gdb/connection.h"
#include "tools/boot/gdb/packet.h"

namespace gdb {

// Why the target stopped, as the stop reply tells it.
struct Stop {
  enum class Kind { Signal, SoftwareBreak, HardwareBreak, WriteWatch, ReadWatch, AccessWatch, Library };
  Kind kind = Kind::Signal;
  int signal = 5;  // SIGTRAP; SIGINT (2) for an interrupt
  uint64_t address = 0;  // of a watched access
};

enum class PointKind { Software = 0, Hardware = 1, WriteWatch = 2, ReadWatch = 3, AccessWatch = 4 };

// What the session asks of the program it debugs.
class Target {
 public:
  virtual ~Target() = default;
  virtual const Arch &arch() const = 0;
  // Register n (an index into arch().registers) in its bytes, little-endian;
  // false when its value is not known.
  virtual bool ReadRegister(unsigned n, uint8_t *out) = 0;
  virtual bool WriteRegister(unsigned n, const uint8_t *in) = 0;
  // Bytes from `address` on; returns how many from the start could be read.
  virtual size_t ReadMemory(uint64_t address, uint8_t *out, size_t size) = 0;
  // "" when written, else why not.
  virtual std::string WriteMemory(uint64_t address, const uint8_t *data, size_t size) = 0;
  // Breakpoints (length: the instruction's) and watchpoints (length: the
  // bytes watched). "" when placed or removed, else why not.
  virtual std::string InsertPoint(PointKind kind, uint64_t address, uint64_t length) = 0;
  virtual std::string RemovePoint(PointKind kind, uint64_t address, uint64_t length) = 0;
  // The loaded images (the library list document).
  virtual std::string Libraries() = 0;
  // The program file gdb takes first (read from its own file system), ""
  // for none, and how far it lies from its link address (qOffsets).
  virtual std::string ExecFile() = 0;
  virtual std::optional<uint64_t> ExecOffset() = 0;
  // A `monitor` command: its output, and whether it was understood.
  virtual bool Monitor(const std::string &command, std::string &output) = 0;
};

enum class Resume { Continue, Step, Detach, Kill };

class Session {
 public:
  Session(Connection &connection, Target &target);

  // Serves the debugger while the target is stopped: the first call answers
  // the connection's opening packets (its stop is the reply to `?`), each
  // later one first sends `stop` as the reply to the packet that resumed the
  // target. Returns how the target goes on. Throws StreamError when the
  // stream cannot be read on or ends.
  Resume Stopped(const Stop &stop);
  // While the target runs: whether the debugger sent Ctrl-C. Never blocks.
  // Throws StreamError as Stopped() does.
  bool Interrupted();
  // Text for the debugger's console while the target runs.
  void Output(std::string_view text);
  // The program ended with `status`: the last reply of the session.
  void Exited(int status);

  // Lines about what the debugger asked that could not be done (a refused
  // breakpoint, a bad packet); nothing is shown by default.
  std::function<void(const std::string &)> log;

 private:
  // What a packet asks for: a reply (none for a resumption, whose reply is
  // the next stop, and for a kill) and whether the target goes on.
  struct Outcome {
    std::optional<std::string> reply;
    std::optional<Resume> resume;
  };
  struct Feature {
    const char *supported;  // as declared in the reply to qSupported
    const char *packet;     // the packet prefix it serves, or null
    std::string (Session::*serve)(std::string_view args);
  };
  static const Feature kFeatures[];

  std::string Next();  // the next packet's payload
  void Send(const std::string &payload);
  void SendRaw(const std::string &bytes);
  void Fill();
  Outcome Handle(std::string_view packet);
  std::string StopReply(const Stop &stop) const;

  std::string Supported(std::string_view args);
  std::string TargetXml(std::string_view args);
  std::string LibraryList(std::string_view args);
  std::string ExecFilePath(std::string_view args);
  std::string NoAck(std::string_view args);
  std::string VContQuery(std::string_view args);
  std::string ReadRegisters();
  std::string WriteRegisters(std::string_view hex);
  std::string ReadRegister(std::string_view args);
  std::string WriteRegister(std::string_view args);
  std::string ReadMemory(std::string_view args);
  std::string WriteMemory(std::string_view args, bool binary);
  std::string Point(std::string_view args, bool insert);
  std::string MonitorCommand(std::string_view args);
  Outcome ResumeAt(std::string_view address, Resume how);
  Outcome VCont(std::string_view args);

  Connection &connection_;
  Target &target_;
  PacketReader reader_;
  std::string input_;
  size_t inputAt_ = 0;
  bool noAck_ = false, noAckAfterReply_ = false;
  bool started_ = false;  // the opening packets have been answered
  bool running_ = false;
  bool swbreak_ = false, hwbreak_ = false;  // stop reasons gdb understands
  unsigned badChecksums_ = 0;
  std::string lastReply_;  // sent again on a `-`
  std::string stopReply_;
  std::vector<std::string> queued_;  // packets that came while the target ran
};

}  // namespace gdb
