// Where the debugger's bytes come from and go to: standard input and output
// (`target remote | simboot --gdb ...`), or one client of a TCP port.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace gdb {

class Connection {
 public:
  virtual ~Connection() = default;
  // Blocks until bytes come; 0 at the end of the stream.
  virtual size_t Read(char *buffer, size_t size) = 0;
  // Whether Read would return at once (bytes, or the end of the stream).
  virtual bool Ready() = 0;
  // Throws StreamError when the debugger is gone.
  virtual void Write(std::string_view bytes) = 0;
};

// File descriptors the connection reads from and writes to (the same one for
// a socket); closed with it when `owned`.
class FdConnection : public Connection {
 public:
  FdConnection(int in, int out, bool owned);
  ~FdConnection() override;
  FdConnection(const FdConnection &) = delete;
  FdConnection &operator=(const FdConnection &) = delete;
  size_t Read(char *buffer, size_t size) override;
  bool Ready() override;
  void Write(std::string_view bytes) override;

 private:
  int in_, out_;
  bool owned_;
};

// A listening TCP socket that takes one client.
class Listener {
 public:
  // "PORT" (on 127.0.0.1) or "HOST:PORT", HOST a numeric IPv4 address or
  // "localhost"; port 0 lets the system choose. Throws std::invalid_argument
  // for a spec that is neither, std::runtime_error when it cannot be bound.
  explicit Listener(const std::string &spec);
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  // "127.0.0.1:PORT", with the port the system chose.
  const std::string &address() const { return address_; }
  // Waits for the client; the listening socket is closed then.
  std::unique_ptr<Connection> Accept();

 private:
  int fd_ = -1;
  std::string address_;
};

}  // namespace gdb
