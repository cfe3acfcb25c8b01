/*
 * Turns the line breaks of a file's bytes into LF and LF back into a given separator, copying the
 * stretches between breaks whole; which break stood where is not kept.
 */
#include "line_breaks.h"

#include <cstring>

std::string read_line_breaks(const char* bytes, size_t size) {
  std::string text;
  text.reserve(size);
  const char* end = bytes + size;
  const char* p = bytes;
  while (p < end) {
    const char* cr = static_cast<const char*>(memchr(p, '\r', end - p));
    if (!cr) {
      text.append(p, end);
      break;
    }
    text.append(p, cr);
    text += '\n';
    p = cr + 1;
    // Skips the LF of a pair, so "a\r\n\rb" gives "a\n\nb"; a CR as the last byte has nothing
    // after it to look at.
    if (p < end && *p == '\n') ++p;
  }
  return text;
}

std::string write_line_breaks(const std::string& text, const char* separator) {
  if (strcmp(separator, "\n") == 0) return text;
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 16);
  size_t from = 0;
  for (size_t lf; (lf = text.find('\n', from)) != std::string::npos;
       from = lf + 1) {
    bytes.append(text, from, lf - from);
    bytes += separator;
  }
  bytes.append(text, from, std::string::npos);
  return bytes;
}
