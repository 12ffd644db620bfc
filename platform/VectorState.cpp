#include "platform/VectorState.h"

void VectorState::clearUpper() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool hasAvx = __builtin_cpu_supports("avx");
    // Written as assembly so that no file needs to be compiled for AVX.
    if (hasAvx) asm volatile("vzeroupper" ::: "memory");
#endif
}
