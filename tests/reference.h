// Plain references that the tests and fuzz targets hold the program's fast code
// against: each follows its definition one byte or one character at a time,
// with no shortcut, so that it is correct by reading it.
#pragma once

#include <cstddef>
#include <string>

// Decodes the bytes as UTF-8 one character at a time. Returns false at the
// first byte that does not start a well-formed character and sets `*bad` to
// its index.
bool reference_utf8(const std::string& bytes, size_t* bad);

// CR LF and a lone CR become LF.
std::string reference_read_line_breaks(const std::string& bytes);

// LF becomes `separator`.
std::string reference_write_line_breaks(const std::string& text,
                                        const std::string& separator);

// The nine rules as the README's table gives them, old value then new, in
// their order: a copy of its own, so that a wrong value or order in the
// program's table shows.
extern const char* const REFERENCE_RULES[9][2];

// The sequential find/replace loop over the nine rules; returns `modified`.
bool reference_rules(std::string* text);

// The failure line's reason for bytes that are not UTF-8.
std::string reference_utf8_reason(size_t bad, unsigned char byte);

// Stops the fuzz run with a finding when `ok` is false.
void fuzz_check(bool ok, const char* what);
