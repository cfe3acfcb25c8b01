/*
 * Checks bytes as UTF-8, turns line breaks into LF and back, and replaces identifiers from a fixed
 * table, all with plain loops over std::string. The functions do not call one another and keep no
 * state between calls, so a caller chains them itself. Only the rule table is shared data, and it
 * is constant.
 */
#include "reference.h"

#include <cstdio>
#include <cstdlib>

bool reference_utf8(const std::string& bytes, size_t* bad) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits tell the length and the payload bits.
    size_t length;
    unsigned long code;
    if (lead < 0x80) {
      length = 1, code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07;
    } else {
      *bad = i;
      return false;
    }
    // A character cut off by the end is reported at its lead byte; this test also keeps the loop
    // below inside the string.
    if (i + length > bytes.size()) {
      *bad = i;
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        *bad = i;
        return false;
      }
      code = (code << 6) | (next & 0x3F);
    }
    // The shortest form only; no surrogate halves; nothing past U+10FFFF.
    const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // `smallest` is indexed by length, so its first entry is only filler. C0 80 decodes to 0,
    // below 0x80, and is refused; ED A0 80 gives 0xD800, a surrogate.
    if (code < smallest[length] || (code >= 0xD800 && code <= 0xDFFF) ||
        code > 0x10FFFF) {
      *bad = i;
      return false;
    }
    i += length;
  }
  return true;
}

std::string reference_read_line_breaks(const std::string& bytes) {
  // Each CR LF, and each CR alone, becomes one LF.
  std::string text;
  size_t from = 0;
  for (size_t cr; (cr = bytes.find('\r', from)) != std::string::npos;) {
    text.append(bytes, from, cr - from);
    text += '\n';
    from = cr + 1;
    // Only an LF directly after the CR is swallowed: CR CR LF becomes two LFs.
    if (from < bytes.size() && bytes[from] == '\n') ++from;
  }
  text.append(bytes, from, std::string::npos);
  return text;
}

// Does not restore mixed input: "a\rb" read and then written with CR LF gives "a\r\nb".
std::string reference_write_line_breaks(const std::string& text,
                                        const std::string& separator) {
  std::string bytes;
  for (char c : text) {
    if (c == '\n')
      bytes += separator;
    else
      bytes += c;
  }
  return bytes;
}

const char* const REFERENCE_RULES[9][2] = {
    {"9d7d1fea", "ac370983"}, {"bb291719", "e9d9a8f1"},
    {"d12c885f", "86243a35"}, {"aa6833e5", "6694d37c"},
    {"746161f4", "079cf26d"}, {"738a6fd2", "0f9c74fc"},
    {"705f9b96", "57c2dc56"}, {"c46a7a73", "a44e80eb"},
    {"f8502582", "e905a082"},
};

bool reference_rules(std::string* text) {
  bool modified = false;
  // Each rule searches the text that the rules before it left, so the table's order can matter.
  for (const auto& rule : REFERENCE_RULES) {
    const std::string old_str = rule[0], new_str = rule[1];
    // Leftmost first, never overlapping: the search goes on after each hit.
    std::string out;
    size_t from = 0;
    for (size_t hit; (hit = text->find(old_str, from)) != std::string::npos;
         from = hit + old_str.size()) {
      out.append(*text, from, hit - from);
      out += new_str;
      modified = true;
    }
    out.append(*text, from, std::string::npos);
    *text = out;
  }
  return modified;
}

// `bad` counts from 0 and the message from 1: index 0 is reported as byte 1.
std::string reference_utf8_reason(size_t bad, unsigned char byte) {
  char hex[8];
  snprintf(hex, sizeof hex, "0x%02X", byte);
  return "不是有效的 UTF-8 文本（第 " + std::to_string(bad + 1) + " 字节 " + hex +
         "）";
}

void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "FINDING: %s\n", what);
  abort();
}
