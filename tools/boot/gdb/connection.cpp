/*
 * Carries the debugger's bytes over a pair of descriptors and can obtain that pair from a TCP
 * client. A Listener is bound once constructed, so its address can be announced before Accept
 * blocks and hands back an owning FdConnection. Calls interrupted by a signal are retried, and a
 * broken stream surfaces as StreamError.
 */
#include "tools/boot/gdb/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tools/boot/gdb/packet.h"

namespace gdb {

FdConnection::FdConnection(int in, int out, bool owned) : in_(in), out_(out), owned_(owned) {}

FdConnection::~FdConnection() {
  // Borrowed descriptors stay open; a socket has in_ equal to out_ and must be closed just once.
  if (!owned_) return;
  close(in_);
  if (out_ != in_) close(out_);
}

size_t FdConnection::Read(char *buffer, size_t size) {
  while (true) {
    ssize_t n = read(in_, buffer, size);
    if (n >= 0) return (size_t)n;
    if (errno == EINTR) continue;
    // A reset connection ends the stream as a closed one does.
    if (errno == ECONNRESET) return 0;
    throw StreamError(std::string("reading from the debugger: ") + std::strerror(errno));
  }
}

bool FdConnection::Ready() {
  pollfd p{in_, POLLIN, 0};
  int n;
  do {
    // The zero timeout keeps this from waiting. poll reports a hang-up too, so a stream that has
    // ended counts as ready and Read can report it.
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void FdConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take part of the bytes; the loop sends what is left.
    ssize_t n = write(out_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw StreamError(std::string("writing to the debugger: ") + std::strerror(errno));
    bytes.remove_prefix((size_t)n);
  }
}

Listener::Listener(const std::string &spec) {
  std::string host = "127.0.0.1", port = spec;
  if (auto colon = spec.rfind(':'); colon != std::string::npos) {
    host = spec.substr(0, colon);
    port = spec.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  // The length test runs before stoul, which then cannot overflow, and the digit test rejects
  // signs and spaces stoul would accept. 70000 passes both and fails the range.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    throw std::invalid_argument("'" + spec + "' is not [HOST:]PORT with a port of 0 to 65535");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)std::stoul(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    throw std::invalid_argument("'" + host + "' is not a numeric IPv4 address or localhost");
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
  // A port left in TIME_WAIT by the last session can be bound again; one that is listened on cannot.
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0) {
    // close may change errno, so it is saved first. The destructor does not run when a constructor
    // throws, hence the close here.
    int err = errno;
    close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot listen on " + host + ":" + port + ": " + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  address_ = host + ":" + std::to_string(ntohs(addr.sin_port));
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<Connection> Listener::Accept() {
  int client;
  do {
    client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0) throw StreamError(std::string("waiting for the debugger: ") + std::strerror(errno));
  // With fd_ at -1 the destructor has nothing to close, and a second Accept would fail.
  close(fd_);
  fd_ = -1;
  // Packets are small and answered one by one: no waiting to fill a segment.
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<FdConnection>(client, client, true);
}

}  // namespace gdb
