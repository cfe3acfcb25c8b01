// Updating one INI file: read, check, apply the rules, write back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.h"

// Updates the file at `file_path` and prints exactly one line about it. Never
// fails towards its caller: every failure ends in the failure line. A rewrite
// may still be in flight when it returns (see rewrites.h); the line follows
// the lines of the files before it, and finish_rewrites waits for them all.
void replace_in_file(const std::string& file_path);
// The same for a file that the walk found in `folder`, the folder whose
// entry a rewrite replaces (all zero when that is not known).
void replace_in_file(const std::string& file_path, const file_id& folder);

// The line of a file whose update failed.
std::string failure_line(const std::string& file_path,
                         const std::string& reason);

// Reasons of failures that are not the system's.
extern const char* const STOPPED;        // the run stopped first
extern const char* const OUT_OF_MEMORY;  // no memory for the file
extern const char* const INTERNAL_ERROR;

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

// Each CR LF pair and each lone CR becomes one LF.
std::string read_line_breaks(const char* bytes, size_t size);

// Each LF becomes `separator`.
std::string write_line_breaks(const std::string& text, const char* separator);
