// What the boot program leaves behind if it is stopped: nothing. Temporary
// files named here are removed and the child process named here is killed
// when SIGINT, SIGTERM or SIGHUP arrives; then the signal takes its default
// action, so the caller sees the program stopped by it.
#pragma once
#include <sys/types.h>

namespace boot {

void InstallSignalCleanup();

// Registers a path to remove on a signal; returns its slot, or -1 when the
// path is too long or every slot is taken (the caller refuses to go on).
int AddCleanupPath(const char *path);
void RemoveCleanupPath(int slot);

// The running child process, or 0 for none.
void SetCleanupChild(pid_t pid);

// Ends the program at once with `status`, leaving nothing behind as a
// signal would: from anywhere, even deep inside the emulator's hooks.
[[noreturn]] void ExitNow(int status);

}  // namespace boot
