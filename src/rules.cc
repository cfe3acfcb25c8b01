#include "rules.h"

#include <cstdint>
#include <cstring>

#include "vector_width.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

const replacement_rule REPLACEMENT_RULES[RULE_COUNT] = {
    {"9d7d1fea", "ac370983"}, {"bb291719", "e9d9a8f1"},
    {"d12c885f", "86243a35"}, {"aa6833e5", "6694d37c"},
    {"746161f4", "079cf26d"}, {"738a6fd2", "0f9c74fc"},
    {"705f9b96", "57c2dc56"}, {"c46a7a73", "a44e80eb"},
    {"f8502582", "e905a082"},
};

bool apply_replacement_rules(std::string* content) {
  bool modified = false;
  for (const replacement_rule& rule : REPLACEMENT_RULES) {
    size_t pos = content->find(rule.old_str, 0, IDENTIFIER_LENGTH);
    while (pos != std::string::npos) {
      modified = true;
      // Both values have the same length, so the text is rewritten in place.
      content->replace(pos, IDENTIFIER_LENGTH, rule.new_str, IDENTIFIER_LENGTH);
      pos = content->find(rule.old_str, pos + IDENTIFIER_LENGTH,
                          IDENTIFIER_LENGTH);
    }
  }
  return modified;
}

namespace {

inline uint32_t load4(const char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t load8(const char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The search probes four bytes at a time. Each probe is looked up in a table
// that marks the runs of four bytes found inside the old values (nine values,
// five offsets each); a run whose mark is clear lies inside no old value.
const size_t PROBE_LENGTH = 4;
const size_t PROBE_STRIDE = IDENTIFIER_LENGTH - PROBE_LENGTH + 1;
const unsigned FILTER_BITS = 12;

inline unsigned filter_slot(const char* p) {
  return (load4(p) * 0x9E3779B1u) >> (32 - FILTER_BITS);
}

struct old_value_filter {
  unsigned char marked[1 << FILTER_BITS];
  uint64_t word[RULE_COUNT];
  old_value_filter() : marked(), word() {
    for (size_t i = 0; i < RULE_COUNT; ++i) {
      const char* value = REPLACEMENT_RULES[i].old_str;
      word[i] = load8(value);
      for (size_t j = 0; j < PROBE_STRIDE; ++j)
        marked[filter_slot(value + j)] = 1;
    }
  }
};
const old_value_filter FILTER;

inline bool is_old_value(const char* p) {
  uint64_t v = load8(p);
  for (uint64_t w : FILTER.word)
    if (v == w) return true;
  return false;
}

// Whether an old value covers the four bytes probed at `q`.
bool old_value_around(const char* bytes, size_t size, size_t q) {
  if (!FILTER.marked[filter_slot(bytes + q)]) return false;
  size_t start = q < PROBE_STRIDE - 1 ? 0 : q - (PROBE_STRIDE - 1);
  for (; start <= q && start + IDENTIFIER_LENGTH <= size; ++start)
    if (is_old_value(bytes + start)) return true;
  return false;
}

}  // namespace

bool contains_old_value_scalar(const char* bytes, size_t size) {
  // Every run of eight bytes starts at most four bytes before a multiple of
  // five, and the four bytes from that multiple on lie inside the run. So
  // probing the four bytes at every multiple of five finds every old value;
  // a probe that the filter marks is compared with the values around it.
  const size_t step = PROBE_STRIDE;
  size_t q = 0;
  // Four probes are looked up together: nearly all of them are clear.
  for (; q + 3 * step + PROBE_LENGTH <= size; q += 4 * step) {
    if (!(FILTER.marked[filter_slot(bytes + q)] |
          FILTER.marked[filter_slot(bytes + q + step)] |
          FILTER.marked[filter_slot(bytes + q + 2 * step)] |
          FILTER.marked[filter_slot(bytes + q + 3 * step)]))
      continue;
    for (size_t k = q; k < q + 4 * step; k += step)
      if (old_value_around(bytes, size, k)) return true;
  }
  for (; q + PROBE_LENGTH <= size; q += step)
    if (old_value_around(bytes, size, q)) return true;
  return false;
}

#if defined(__x86_64__)
namespace {

// The SSE2 search: every old value is eight hex digits (0-9, a-f), and
// most text has few runs of eight. Each chunk of 64 bytes is marked with a
// bit for each hex digit, and the runs of eight marks that start in its first
// 57 bytes are kept; the next chunk starts 57 bytes on, so that every run is
// seen once. Whether a chunk holds a run goes either way from chunk to chunk,
// so no branch asks it: the chunks of a batch are marked first, and the runs
// they hold are then looked up in the filter and compared with the old
// values.
const size_t CHUNK = 64;
const size_t CHUNK_STEP = CHUNK - IDENTIFIER_LENGTH + 1;
const size_t BATCH = 256;  // chunks

inline __m128i bytes16(unsigned char c) {
  return _mm_set1_epi8(static_cast<char>(c));
}

// Bit k is set where bits k to k + 7 of `digits` are: where a run of eight
// hex digits starts.
inline uint64_t run_starts(uint64_t digits) {
  digits &= digits >> 1;
  digits &= digits >> 2;
  return digits & (digits >> 4);
}

// The chunks of one batch that hold runs: where each starts and its runs.
struct marked_chunks {
  size_t count;
  size_t at[BATCH];
  uint64_t starts[BATCH];
};

inline void keep_chunk(marked_chunks* chunks, size_t at, uint64_t starts) {
  chunks->at[chunks->count] = at;
  chunks->starts[chunks->count] = starts;
  chunks->count += starts != 0;
}

bool old_value_in_chunks(const char* bytes, const marked_chunks& chunks) {
  for (size_t k = 0; k < chunks.count; ++k) {
    for (uint64_t starts = chunks.starts[k]; starts; starts &= starts - 1) {
      const char* p = bytes + chunks.at[k] + __builtin_ctzll(starts);
      if (FILTER.marked[filter_slot(p)] && is_old_value(p)) return true;
    }
  }
  return false;
}

// Hex digits after adding 0x50 (for 0-9) or 0x1F (for a-f) are the bytes
// below 0x8A or 0x86 as signed numbers, and only they.
inline uint64_t hex_digits_sse2(const char* p) {
  uint64_t bits = 0;
  for (size_t k = 0; k < CHUNK / 16; ++k) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i digit =
        _mm_cmplt_epi8(_mm_add_epi8(b, bytes16(0x50)), bytes16(0x8A));
    __m128i letter =
        _mm_cmplt_epi8(_mm_add_epi8(b, bytes16(0x1F)), bytes16(0x86));
    unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
    bits |= static_cast<uint64_t>(mask) << (16 * k);
  }
  return bits;
}

// Returns true when an old value starts before *done, which it sets to where
// the scalar search goes on.
bool search_chunks_sse2(const char* bytes, size_t size, size_t* done) {
  marked_chunks chunks;
  size_t i = 0;
  while (i + CHUNK <= size) {
    chunks.count = 0;
    for (size_t k = 0; k < BATCH && i + CHUNK <= size; ++k, i += CHUNK_STEP)
      keep_chunk(&chunks, i, run_starts(hex_digits_sse2(bytes + i)));
    if (old_value_in_chunks(bytes, chunks)) return true;
  }
  *done = i;
  return false;
}

// The AVX2 search: an exact filter on two bytes. Each pair of an old value's
// first byte and the high half (nibble) of its second byte is a bucket, a
// bit; four tables of 16 entries, looked up with pshufb, give for every byte
// the buckets that its low half and its high half may start, and those that
// the halves of the byte after it may follow. Where all four share a bucket,
// the two bytes are those of an old value (the values of one bucket differ
// at most in the low half of their second byte, and each of them is let
// through), and the eight bytes there are compared with the nine old values.
// Two buckets share a bit only when there are more than eight pairs, which
// lets more through, never fewer.
struct pair_buckets {
  unsigned char first_low[16], first_high[16], second_low[16], second_high[16];
  pair_buckets() : first_low(), first_high(), second_low(), second_high() {
    unsigned pairs[RULE_COUNT];
    size_t count = 0;
    for (const replacement_rule& rule : REPLACEMENT_RULES) {
      unsigned char first = static_cast<unsigned char>(rule.old_str[0]);
      unsigned char second = static_cast<unsigned char>(rule.old_str[1]);
      unsigned pair = first << 4 | second >> 4;
      size_t k = 0;
      while (k < count && pairs[k] != pair) ++k;
      if (k == count) pairs[count++] = pair;
      unsigned char bit = static_cast<unsigned char>(1u << (k % 8));
      first_low[first & 15] |= bit;
      first_high[first >> 4] |= bit;
      second_low[second & 15] |= bit;
      second_high[second >> 4] |= bit;
    }
  }
};
const pair_buckets BUCKETS;

// The four tables, in both halves of a vector.
struct pair_tables {
  __m256i first_low, first_high, second_low, second_high;
};

__attribute__((target("avx2"))) inline __m256i table32(
    const unsigned char* table) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

// The buckets that each byte of `b` may start and may follow.
__attribute__((target("avx2"))) inline void pair_buckets_of(
    __m256i b, const pair_tables& t, __m256i* starts, __m256i* follows) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i low = _mm256_and_si256(b, nibble);
  __m256i high = _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble);
  *starts = _mm256_and_si256(_mm256_shuffle_epi8(t.first_low, low),
                             _mm256_shuffle_epi8(t.first_high, high));
  *follows = _mm256_and_si256(_mm256_shuffle_epi8(t.second_low, low),
                              _mm256_shuffle_epi8(t.second_high, high));
}

// Bit k is set where an old value may begin at p + k - 1, for k below 32;
// `*starts` is, on the way in, what the 32 bytes before p may start, and on
// the way out what those at p may.
__attribute__((target("avx2"))) inline unsigned pair_marks(const char* p,
                                                           const pair_tables& t,
                                                           __m256i* starts) {
  __m256i now, follows;
  pair_buckets_of(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), t,
                  &now, &follows);
  // What the byte before each one may start: one byte later, the last of
  // the vector before carried in.
  __m256i before = _mm256_alignr_epi8(
      now, _mm256_permute2x128_si256(*starts, now, 0x21), 15);
  *starts = now;
  return ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
      _mm256_and_si256(before, follows), _mm256_setzero_si256())));
}

// Whether an old value begins at a mark of the chunks kept, each on the byte
// after that value's start: the four bytes there are looked up in the filter
// of the scalar search first.
bool old_value_at_marks(const char* bytes, size_t size,
                        const marked_chunks& chunks) {
  for (size_t c = 0; c < chunks.count; ++c) {
    for (uint64_t marks = chunks.starts[c]; marks; marks &= marks - 1) {
      size_t k = chunks.at[c] + static_cast<size_t>(__builtin_ctzll(marks)) - 1;
      const char* p = bytes + k;
      if (k + IDENTIFIER_LENGTH <= size && FILTER.marked[filter_slot(p)] &&
          is_old_value(p))
        return true;
    }
  }
  return false;
}

// As the SSE2 search, a batch of chunks of 64 bytes is marked first, without
// a branch on the marks (whether a chunk holds one goes either way), and the
// marks are then compared.
__attribute__((target("avx2"))) bool search_chunks_avx2(const char* bytes,
                                                        size_t size,
                                                        size_t* done) {
  const pair_tables t = {
      table32(BUCKETS.first_low), table32(BUCKETS.first_high),
      table32(BUCKETS.second_low), table32(BUCKETS.second_high)};
  marked_chunks chunks;
  __m256i starts = _mm256_setzero_si256();  // nothing before the bytes
  size_t i = 0;
  while (i + CHUNK <= size) {
    chunks.count = 0;
    for (size_t k = 0; k < BATCH && i + CHUNK <= size; ++k, i += CHUNK) {
      uint64_t low = pair_marks(bytes + i, t, &starts);
      uint64_t high = pair_marks(bytes + i + 32, t, &starts);
      keep_chunk(&chunks, i, low | high << 32);
    }
    if (old_value_at_marks(bytes, size, chunks)) return true;
  }
  // The last byte's pair was not seen: the scalar search begins there.
  *done = i == 0 ? 0 : i - 1;
  return false;
}

bool search_chunks(size_t width, const char* bytes, size_t size, size_t* done) {
  if (width >= 32 && HAS_AVX2) return search_chunks_avx2(bytes, size, done);
  if (width >= 16) return search_chunks_sse2(bytes, size, done);
  *done = 0;
  return false;
}

}  // namespace
#else
namespace {

// Without a vector unit the scalar search does everything.
bool search_chunks(size_t, const char*, size_t, size_t* done) {
  *done = 0;
  return false;
}

}  // namespace
#endif

bool contains_old_value_vector(size_t width, const char* bytes, size_t size) {
  size_t done = 0;
  if (search_chunks(width, bytes, size, &done)) return true;
  return contains_old_value_scalar(bytes + done, size - done);
}

bool contains_old_value(const char* bytes, size_t size) {
  return contains_old_value_vector(WIDEST, bytes, size);
}
