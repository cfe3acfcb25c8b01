// The widest vectors that this processor runs: the UTF-8 check and the
// search for old values pick their code by it, once per run.
#pragma once

#include <cstddef>

#if defined(__x86_64__)
inline bool processor_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
// Every x86-64 processor has SSE2; AVX2 is asked for.
inline const bool HAS_AVX2 = processor_has_avx2();
inline const size_t WIDEST = HAS_AVX2 ? 32 : 16;
#else
// Without a vector unit the scalar code does everything.
inline const bool HAS_AVX2 = false;
inline const size_t WIDEST = 0;
#endif
