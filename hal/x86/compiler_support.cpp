// The few routines the compiler may emit calls to in a freestanding image.
// String instructions keep them small and stop the optimiser from turning a
// byte loop back into a call to the routine itself.
#include "uefi/base.h"

extern "C" void *memset(void *Dest, int Value, __SIZE_TYPE__ Count) {
  void *D = Dest;
  __asm__ __volatile__("rep stosb" : "+D"(D), "+c"(Count) : "a"(Value) : "memory");
  return Dest;
}

extern "C" void *memcpy(void *Dest, const void *Src, __SIZE_TYPE__ Count) {
  void *D = Dest;
  __asm__ __volatile__("rep movsb" : "+D"(D), "+S"(Src), "+c"(Count) : : "memory");
  return Dest;
}
