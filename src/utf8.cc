// The UTF-8 check: a scalar reference, and the same check with SSE2 and
// AVX2 vectors for the bulk of the bytes.
#include "utf8.h"

#include <algorithm>
#include <cstring>

#include "vector_width.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

enum utf8_stop { UTF8_DONE, UTF8_CUT, UTF8_BAD };

// The scalar check: one character at a time from s[*at], the first byte of
// one, until one ends at or past `stop`. Returns UTF8_DONE with *at there, or
// stops at the first byte of a faulty character (UTF8_BAD) or of one that the
// end of the bytes cuts short (UTF8_CUT).
utf8_stop check_characters(const unsigned char* s, size_t size, size_t stop,
                           size_t* at) {
  const uint64_t HIGH_BITS = 0x8080808080808080ull;
  size_t i = *at;
  while (i < stop) {
    // Most INI text is ASCII: skip it sixteen bytes at a time, then byte by
    // byte up to the first byte that is not ASCII.
    for (uint64_t a, b; i + 16 <= stop; i += 16) {
      memcpy(&a, s + i, sizeof a);
      memcpy(&b, s + i + 8, sizeof b);
      if ((a | b) & HIGH_BITS) break;
    }
    while (i < stop && s[i] < 0x80) ++i;
    // Then the characters up to the next ASCII byte, one by one.
    while (i < stop && s[i] >= 0x80) {
      unsigned char c = s[i];
      // Chinese text is mostly three-byte characters that need no range
      // check beyond their continuation bytes.
      if (c >= 0xE1 && c <= 0xEF && c != 0xED && i + 2 < size &&
          (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
        i += 3;
        continue;
      }
      // The well-formed sequences: the lead byte fixes how many continuation
      // bytes follow and the range of the first of them.
      size_t need;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
      } else if (c == 0xE0) {
        need = 2, lo = 0xA0;
      } else if (c == 0xED) {
        need = 2, hi = 0x9F;  // no surrogates
      } else if (c >= 0xE1 && c <= 0xEF) {
        need = 2;
      } else if (c == 0xF0) {
        need = 3, lo = 0x90;
      } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
      } else if (c == 0xF4) {
        need = 3, hi = 0x8F;  // nothing above U+10FFFF
      } else {
        *at = i;
        return UTF8_BAD;
      }
      for (size_t k = 1; k <= need; ++k) {
        if (i + k == size) {
          *at = i;
          return UTF8_CUT;
        }
        unsigned char cc = s[i + k];
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) {
          *at = i;
          return UTF8_BAD;
        }
      }
      i += need + 1;
    }
  }
  *at = i;
  return UTF8_DONE;
}

bool utf8_result(utf8_stop stopped, size_t at, size_t size, bool final,
                 size_t* checked, size_t* bad) {
  if (stopped == UTF8_BAD || (stopped == UTF8_CUT && final)) {
    *bad = at;
    return false;
  }
  *checked = stopped == UTF8_CUT ? at : size;
  return true;
}

// The vector code checks spans of this many bytes.
const size_t SPAN = 256;

// After the vector code has found bytes up to s[i] sound, the first byte of
// the character that may run on past s[i - 1]: the scalar code goes on from
// there. Needs i >= 3.
size_t last_character_start(const unsigned char* s, size_t i) {
  for (size_t back = 1; back <= 3; ++back)
    if ((s[i - back] & 0xC0) != 0x80) return i - back;
  return i;
}

}  // namespace

#if defined(__x86_64__)
namespace {

inline __m128i bytes16(unsigned char c) {
  return _mm_set1_epi8(static_cast<char>(c));
}

inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bytes with 0xFF where b, the bytes s[0] to s[15], may be wrong.
inline __m128i block_faults_sse2(const unsigned char* s, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  __m128i b1 = load16(s - 1), b2 = load16(s - 2), b3 = load16(s - 3);
  // A continuation byte where a lead byte before asks for one, and only
  // there: C0 and up ask for the next byte, E0 and up for the one after,
  // F0 and up for the third.
  __m128i asked = _mm_or_si128(_mm_or_si128(_mm_subs_epu8(b1, bytes16(0xBF)),
                                            _mm_subs_epu8(b2, bytes16(0xDF))),
                               _mm_subs_epu8(b3, bytes16(0xEF)));
  __m128i wrong = _mm_xor_si128(_mm_cmpgt_epi8(asked, zero),
                                _mm_cmplt_epi8(b, bytes16(0xC0)));
  // Bytes that start no character: C0, C1, F5 to FF.
  wrong = _mm_or_si128(
      wrong, _mm_cmpeq_epi8(_mm_and_si128(b, bytes16(0xFE)), bytes16(0xC0)));
  wrong = _mm_or_si128(wrong,
                       _mm_cmpgt_epi8(_mm_subs_epu8(b, bytes16(0xF4)), zero));
  // Second bytes out of range: overlong after E0 and F0, surrogates after
  // ED, above U+10FFFF after F4.
  __m128i below_a0 = _mm_cmplt_epi8(b, bytes16(0xA0));
  __m128i below_90 = _mm_cmplt_epi8(b, bytes16(0x90));
  wrong = _mm_or_si128(
      wrong, _mm_and_si128(_mm_cmpeq_epi8(b1, bytes16(0xE0)), below_a0));
  wrong = _mm_or_si128(
      wrong, _mm_andnot_si128(below_a0, _mm_cmpeq_epi8(b1, bytes16(0xED))));
  wrong = _mm_or_si128(
      wrong, _mm_and_si128(_mm_cmpeq_epi8(b1, bytes16(0xF0)), below_90));
  return _mm_or_si128(
      wrong, _mm_andnot_si128(below_90, _mm_cmpeq_epi8(b1, bytes16(0xF4))));
}

// The vector code checks spans of bytes from s[start], the first byte of a
// character with sound bytes before it, and returns where the scalar code
// takes over: at the first span where some byte is wrong, or at the end.
// Each block of a span is checked with the three bytes before it, which the
// block before has checked. After a span of ASCII, a span is first tested for
// ASCII, which needs no check; after another span, it is checked at once.
// Within a span, no branch depends on the bytes: text that mixes ASCII and
// other characters would make them go either way.
size_t check_spans_sse2(const unsigned char* s, size_t size, size_t start) {
  if (start < 3) return start;
  size_t i = start;
  bool after_ascii = true;
  for (; i + SPAN <= size; i += SPAN) {
    if (after_ascii) {
      __m128i any = load16(s + i);
      for (size_t k = 16; k < SPAN; k += 16)
        any = _mm_or_si128(any, load16(s + i + k));
      if (!_mm_movemask_epi8(any)) continue;
    }
    __m128i wrong = _mm_setzero_si128(), any = _mm_setzero_si128();
    // Unrolled whole, the blocks' values would not fit the registers.
#pragma GCC unroll 2
    for (size_t k = 0; k < SPAN; k += 16) {
      __m128i b = load16(s + i + k);
      any = _mm_or_si128(any, b);
      wrong = _mm_or_si128(wrong, block_faults_sse2(s + i + k, b));
    }
    if (_mm_movemask_epi8(wrong)) break;
    after_ascii = !_mm_movemask_epi8(any);
  }
  return last_character_start(s, i);
}

__attribute__((target("avx2"))) inline __m256i bytes32(unsigned char c) {
  return _mm256_set1_epi8(static_cast<char>(c));
}

__attribute__((target("avx2"))) inline __m256i load32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline __m256i table32(
    const unsigned char (&t)[16]) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// The AVX2 check looks up each pair of a byte and the one before it by the
// high and the low half of the first and the high half of the second; a bit
// that all three tables set is a fault. Then a continuation byte must stand
// where a lead byte two or three bytes before asks for one.
const unsigned char TOO_SHORT = 1 << 0;   // lead, then no continuation
const unsigned char TOO_LONG = 1 << 1;    // ASCII, then continuation
const unsigned char OVERLONG_3 = 1 << 2;  // E0, then 80 to 9F
const unsigned char TOO_LARGE = 1 << 3;   // F4 and up, then 90 and up
const unsigned char SURROGATE = 1 << 4;   // ED, then A0 to BF
const unsigned char OVERLONG_2 = 1 << 5;  // C0 or C1, then continuation
// One bit for two faults that the first byte's low half tells apart.
const unsigned char TOO_LARGE_1000 = 1 << 6;  // F5 and up, then 80 to 8F
const unsigned char OVERLONG_4 = 1 << 6;      // F0, then 80 to 8F
const unsigned char TWO_CONTS = 1 << 7;       // continuation, then continuation
const unsigned char CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

// By the high half of the first byte of a pair.
const unsigned char FIRST_HIGH[16] = {
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TWO_CONTS,
    TWO_CONTS,
    TWO_CONTS,
    TWO_CONTS,
    TOO_SHORT | OVERLONG_2,
    TOO_SHORT,
    TOO_SHORT | OVERLONG_3 | SURROGATE,
    TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4};
// By the low half of the first byte.
const unsigned char FIRST_LOW[16] = {
    CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4,
    CARRY | OVERLONG_2,
    CARRY,
    CARRY,
    CARRY | TOO_LARGE,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000};
// By the high half of the second byte.
const unsigned char SECOND_HIGH[16] = {
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 |
        OVERLONG_4,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT};

// Nonzero bytes where b, the bytes s[0] to s[31], may be wrong.
__attribute__((target("avx2"))) inline __m256i block_faults_avx2(
    const unsigned char* s, __m256i b, __m256i first_high, __m256i first_low,
    __m256i second_high) {
  const __m256i nibble = bytes32(0x0F);
  __m256i b1 = load32(s - 1);
  __m256i pair = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(
              first_high, _mm256_and_si256(_mm256_srli_epi16(b1, 4), nibble)),
          _mm256_shuffle_epi8(first_low, _mm256_and_si256(b1, nibble))),
      _mm256_shuffle_epi8(second_high,
                          _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble)));
  // 0x80 where E0 and up stands two bytes before, or F0 and up three.
  __m256i asked = _mm256_and_si256(
      _mm256_or_si256(_mm256_subs_epu8(load32(s - 2), bytes32(0xE0 - 0x80)),
                      _mm256_subs_epu8(load32(s - 3), bytes32(0xF0 - 0x80))),
      bytes32(0x80));
  return _mm256_xor_si256(pair, asked);
}

// As check_spans_sse2, 32 bytes at a time.
__attribute__((target("avx2"))) size_t check_spans_avx2(const unsigned char* s,
                                                        size_t size,
                                                        size_t start) {
  if (start < 3) return start;
  const __m256i first_high = table32(FIRST_HIGH);
  const __m256i first_low = table32(FIRST_LOW);
  const __m256i second_high = table32(SECOND_HIGH);
  size_t i = start;
  bool after_ascii = true;
  for (; i + SPAN <= size; i += SPAN) {
    if (after_ascii) {
      __m256i any = load32(s + i);
      for (size_t k = 32; k < SPAN; k += 32)
        any = _mm256_or_si256(any, load32(s + i + k));
      if (!_mm256_movemask_epi8(any)) continue;
    }
    __m256i wrong = _mm256_setzero_si256(), any = _mm256_setzero_si256();
#pragma GCC unroll 2
    for (size_t k = 0; k < SPAN; k += 32) {
      __m256i b = load32(s + i + k);
      any = _mm256_or_si256(any, b);
      wrong = _mm256_or_si256(wrong, block_faults_avx2(s + i + k, b, first_high,
                                                       first_low, second_high));
    }
    if (!_mm256_testz_si256(wrong, wrong)) break;
    after_ascii = !_mm256_movemask_epi8(any);
  }
  return last_character_start(s, i);
}

size_t check_spans(size_t width, const unsigned char* s, size_t size,
                   size_t start) {
  if (width >= 32 && HAS_AVX2) return check_spans_avx2(s, size, start);
  if (width >= 16) return check_spans_sse2(s, size, start);
  return start;
}

}  // namespace
#else
namespace {

// Without a vector unit the scalar code checks everything.
size_t check_spans(size_t, const unsigned char*, size_t, size_t start) {
  return start;
}

}  // namespace
#endif

bool check_utf8_scalar(const char* bytes, size_t size, bool final,
                       size_t* checked, size_t* bad) {
  size_t at = 0;
  utf8_stop stopped = check_characters(
      reinterpret_cast<const unsigned char*>(bytes), size, size, &at);
  return utf8_result(stopped, at, size, final, checked, bad);
}

bool check_utf8_vector(size_t width, const char* bytes, size_t size, bool final,
                       size_t* checked, size_t* bad) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
  // The vector code checks what it can. Where it stops, at the start, at a
  // span with a fault and at the end, the scalar code checks past that span
  // (which begins at most three bytes after `at`) or to the end, and finds
  // the fault.
  size_t at = 0;
  utf8_stop stopped;
  do {
    at = check_spans(width, s, size, at);
    stopped = check_characters(s, size, std::min(size, at + SPAN + 3), &at);
  } while (stopped == UTF8_DONE && at < size);
  return utf8_result(stopped, at, size, final, checked, bad);
}

bool check_utf8(const char* bytes, size_t size, bool final, size_t* checked,
                size_t* bad) {
  return check_utf8_vector(WIDEST, bytes, size, final, checked, bad);
}

std::string utf8_failure_reason(uint64_t offset, unsigned char byte) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string hex = "0x";
  hex += HEX[byte >> 4];
  hex += HEX[byte & 15];
  return "不是有效的 UTF-8 文本（第 " + std::to_string(offset + 1) + " 字节 " +
         hex + "）";
}
