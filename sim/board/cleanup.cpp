#include "sim/board/cleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace boot {

namespace {

constexpr int kSlots = 4;
char gPaths[kSlots][PATH_MAX];
volatile sig_atomic_t gUsed[kSlots];
volatile sig_atomic_t gChild;

void LeaveNothing() {
  // Only async-signal-safe calls here.
  if (gChild > 0) kill((pid_t)gChild, SIGKILL);
  for (int i = 0; i < kSlots; i++)
    if (gUsed[i]) unlink(gPaths[i]);
}

void OnSignal(int sig) {
  LeaveNothing();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void InstallSignalCleanup() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // A child that dies early closes its pipe; the write then fails with EPIPE
  // and is reported, instead of the signal ending this program unannounced.
  signal(SIGPIPE, SIG_IGN);
}

int AddCleanupPath(const char *path) {
  if (std::strlen(path) >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; i++) {
    if (gUsed[i]) continue;
    std::strcpy(gPaths[i], path);
    gUsed[i] = 1;
    return i;
  }
  return -1;
}

void RemoveCleanupPath(int slot) {
  if (slot >= 0 && slot < kSlots) gUsed[slot] = 0;
}

void SetCleanupChild(pid_t pid) { gChild = pid; }

void ExitNow(int status) {
  LeaveNothing();
  std::fflush(stderr);
  _exit(status);
}

}  // namespace boot
