// The UTF-8 check of a file's bytes, and the reason given for bytes that
// are not UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Checks that bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF, no stray continuation byte). With `final` false, a
// character that the end of the bytes cuts short is left for the next piece:
// `*checked` tells how many bytes were complete. On a fault, returns false and
// sets `*bad` to the index of the first byte of the faulty character.
bool check_utf8(const char* bytes, size_t size, bool final, size_t* checked,
                size_t* bad);

// The same check with vectors of at most `width` bytes: 16 (SSE2) or 32
// (AVX2). check_utf8 uses the widest that the processor has; where it lacks
// one, a narrower one is used, down to none.
bool check_utf8_vector(size_t width, const char* bytes, size_t size, bool final,
                       size_t* checked, size_t* bad);

// The same check with no vector code, one character at a time: the reference
// that the tests and fuzz targets hold the vector code against.
bool check_utf8_scalar(const char* bytes, size_t size, bool final,
                       size_t* checked, size_t* bad);

// The reason given for bytes that are not UTF-8; `offset` counts from 0.
std::string utf8_failure_reason(uint64_t offset, unsigned char byte);
