// A program that does what it is told to, for the test of the tool runner:
// exit with a status, or commit one fault each sanitizer reports.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const char *what = argv[1];
  if (std::strcmp(what, "heap-overflow") == 0) {
    volatile char *p = static_cast<char *>(std::malloc(8));
    p[argc + 6] = 1;  // one byte past the end
    std::free(const_cast<char *>(p));
    return 1;
  }
  if (std::strcmp(what, "signed-overflow") == 0) {
    volatile int big = INT_MAX;
    return big + argc > 0 ? 1 : 0;
  }
  if (std::strcmp(what, "leak") == 0) {
    void *volatile kept = std::malloc(64);
    kept = nullptr;
    return 1;
  }
  std::puts(what);
  return std::atoi(what);
}
