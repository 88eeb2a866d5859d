// What the sanitizers need of a program that runs a guest. Nothing calls into
// this file: the sanitizer runtimes and the dynamic linker find its
// definitions by name, so the build makes every program that links the
// emulator take it (sim/emu/CMakeLists.txt).
#include <unicorn/unicorn.h>

// libunicorn keeps one translation-cache block for the life of the process;
// LeakSanitizer would report it at the exit of every program that runs a guest.
extern "C" const char *__lsan_default_suppressions() { return "leak:tb_invalidate_phys_page_fast\n"; }

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <setjmp.h>

// Unicorn leaves generated code by a long jump out of it, once for every PAUSE
// among other times: a wait that polls millions of times jumps as often.
// AddressSanitizer's own jump clears the shadow of the stack above it and asks
// the kernel for the signal stack each time, which doubled a sanitised boot.
// Unicorn's frames carry no shadow (the library is not instrumented), so its
// jumps go straight to the C library's; any other caller keeps the clearing.
// Not instrumented itself: its own frame must leave no shadow behind.
extern "C" [[noreturn, gnu::no_sanitize_address]] void __longjmp_chk(sigjmp_buf env, int value) {
  using Jump = void (*)(sigjmp_buf, int);
  static const Jump libc = [] {
    void *handle = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    return handle ? reinterpret_cast<Jump>(dlsym(handle, "__longjmp_chk")) : nullptr;
  }();
  static void *unicornBase = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<void *>(&uc_emu_start), &info) ? info.dli_fbase : nullptr;
  }();
  // The few places Unicorn jumps from, once each found to be Unicorn's.
  static thread_local void *known[8];
  void *caller = __builtin_return_address(0);
  bool fromUnicorn = false;
  for (void *k : known) fromUnicorn |= k == caller;
  if (!fromUnicorn) {
    Dl_info info{};
    fromUnicorn = unicornBase && dladdr(caller, &info) && info.dli_fbase == unicornBase;
    if (fromUnicorn)
      for (void *&k : known)
        if (!k) {
          k = caller;
          break;
        }
  }
  if (!fromUnicorn) __asan_handle_no_return();
  if (!libc) __builtin_trap();
  libc(env, value);
  __builtin_unreachable();
}
#endif
