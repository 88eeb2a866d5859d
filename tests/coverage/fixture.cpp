// An image of known control flow for the coverage tool's tests: the arms of
// each branch store differently to a volatile, so the compiler keeps real
// branches (no conditional moves).
volatile unsigned long long gSink;

__attribute__((noinline)) void Note(unsigned long long v) { gSink = v; }

// Reached only with the entry's argument 7.
__attribute__((noinline)) unsigned long long Rare(unsigned long long v) {
  gSink = v * 3;
  return gSink;
}

extern "C" __attribute__((noinline)) unsigned long long Classify(unsigned long long v) {
  if (v == 0) {
    gSink = 1;
    return 11;
  }
  if (v > 100) {
    gSink = 2;
    gSink = 4;
    return 22;
  }
  Note(3);
  return 33;
}

extern "C" unsigned long long FixtureEntry(void *image, void *) {
  unsigned long long v = (unsigned long long)image;
  if (v == 7) return Rare(v);
  return Classify(v);
}
