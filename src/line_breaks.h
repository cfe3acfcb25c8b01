// Line breaks: a file's text holds LF only; it is written back with the
// system's line separator.
#pragma once

#include <cstddef>
#include <string>

// Each CR LF pair and each lone CR becomes one LF.
std::string read_line_breaks(const char* bytes, size_t size);

// Each LF becomes `separator`.
std::string write_line_breaks(const std::string& text, const char* separator);
