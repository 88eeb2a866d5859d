/*
 * Starts the boot program with pipes on its standard input and output and measures the time until
 * it has been reaped. Without a phase it just drains the output; with one it exchanges framed,
 * acknowledged packets until the exit reply arrives. An error in that exchange is held back until
 * the pipes are closed and the child is collected, and only then thrown.
 */
#include "tools/bench/gdb_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "host/build_paths.h"

extern char **environ;

namespace bench {

namespace {

// The checksum is the byte sum modulo 256 in two hex digits: "c" becomes $c#63. Nothing is
// escaped, so a payload must not contain '$' or '#'.
std::string Frame(const std::string &payload) {
  unsigned sum = 0;
  for (char c : payload) sum += (uint8_t)c;
  char check[4];
  std::snprintf(check, sizeof check, "%02x", sum & 0xFF);
  return "$" + payload + "#" + check;
}

// A pipe may take only part of the bytes, so writing resumes where the last call stopped.
void WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("simboot --gdb: its input closed");
    done += (size_t)n;
  }
}

// The next packet's payload from `in`, acknowledged on `out`; the
// acknowledgements before it skipped.
std::string ReadPacket(int in, int out, std::string &buffer) {
  // One read can bring part of a packet or several, so buffer must be the same string on each
  // call. For "+$W00#b7", start is 1 and end is 5; the 8 bytes suffice, W00 is returned and the
  // leading '+' is erased with the packet. The checksum is not verified.
  while (true) {
    size_t start = buffer.find('$'), end = buffer.find('#', start == std::string::npos ? 0 : start);
    // A payload ends at '#' (the server escapes it inside); two digits of checksum follow.
    if (start != std::string::npos && end != std::string::npos && end + 3 <= buffer.size()) {
      std::string payload = buffer.substr(start + 1, end - start - 1);
      buffer.erase(0, end + 3);
      WriteAll(out, "+");
      return payload;
    }
    char chunk[4096];
    ssize_t n = read(in, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("simboot --gdb: its output ended before the exit status");
    buffer.append(chunk, (size_t)n);
  }
}

}  // namespace

double SimbootSeconds(const std::vector<std::string> &args, const std::string &gdbPhase) {
  std::vector<std::string> argv = {host::kSimboot};
  if (!gdbPhase.empty()) argv.insert(argv.end(), {"--gdb", gdbPhase});
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> cargv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("no pipes for simboot");
  // Above the standard descriptors, which this program may have been started without.
  for (int *fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]})
    if (*fd <= STDERR_FILENO) {
      // A pipe end left at 0 to 2 would be overwritten by the child's redirections, or closed
      // right after them.
      int moved = fcntl(*fd, F_DUPFD, STDERR_FILENO + 1);
      close(*fd);
      *fd = moved;
    }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child keeps only the redirected copies. Holding the write end of its own input would keep
  // it from ever seeing end of file there.
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int err = posix_spawn(&pid, host::kSimboot, &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so that its reads end when the child exits.
  close(toChild[0]);
  close(fromChild[1]);
  if (err != 0) throw std::runtime_error(std::string("cannot run ") + host::kSimboot);
  std::string buffer, failure;
  try {
    if (!gdbPhase.empty()) {
      WriteAll(toChild[1], Frame("qSupported:swbreak+"));
      ReadPacket(fromChild[0], toChild[1], buffer);
      WriteAll(toChild[1], Frame("c"));
      while (true) {
        std::string stop = ReadPacket(fromChild[0], toChild[1], buffer);
        // A W reply carries the exit status and ends the exchange; a library stop is answered with
        // another continue, and other replies count as failures.
        if (stop[0] == 'W') break;
        if (stop.rfind("T05library:", 0) != 0) throw std::runtime_error("simboot --gdb stopped: " + stop);
        WriteAll(toChild[1], Frame("c"));
      }
    } else {
      // The report, read and dropped as the pipe fills.
      char chunk[4096];
      while (read(fromChild[0], chunk, sizeof chunk) > 0) {
      }
    }
  } catch (const std::exception &e) {
    failure = e.what();
  }
  // Closing comes before waitpid: after a failed exchange the child may still be waiting for
  // input, and end of file releases it.
  close(toChild[1]);
  close(fromChild[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Taken after the wait, so process start and teardown are part of the figure.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!failure.empty()) throw std::runtime_error(failure);
  // Exit statuses 0 and 1 both count as a completed run; a higher one or death by a signal does
  // not.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error("simboot failed");
  return seconds;
}

}  // namespace bench
