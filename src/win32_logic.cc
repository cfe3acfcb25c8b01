/*
 * Answers questions about directory entries, paths and text from the arguments alone: no state is
 * kept and no system call made, so the functions can be called in any order. The path functions
 * compare prefixes and leave a form they do not know as it is. The two text functions go through
 * code points and are each other's inverse for any UTF-16, lone surrogates included.
 */
#include "win32_logic.h"

namespace {

// The values of the Windows headers, spelled out because those are not included here.
const uint32_t ATTRIBUTE_DIRECTORY = 0x10;
const uint32_t ATTRIBUTE_REPARSE_POINT = 0x400;
const uint32_t REPARSE_TAG_SYMLINK = 0xA000000C;
// A symbolic link made by the Windows Subsystem for Linux.
const uint32_t REPARSE_TAG_LX_SYMLINK = 0xA000001D;

// A string shorter than the prefix compares unequal, so no length check is needed before the call.
bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Looks at the letter and colon only: "C:" and "C:a" pass too, so callers that need a rooted path
// also test for the backslash.
bool is_drive_path(const std::string& s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

}  // namespace

entry_kind classify_entry(uint32_t attributes, uint32_t reparse_tag) {
  // The tag means something only on a reparse point. Every other reparse
  // point on a folder (a junction, a cloud-synced folder) is a folder.
  if ((attributes & ATTRIBUTE_REPARSE_POINT) &&
      (reparse_tag == REPARSE_TAG_SYMLINK ||
       reparse_tag == REPARSE_TAG_LX_SYMLINK))
    return ENTRY_SYMLINK;
  // Comes after the link test, since a symbolic link to a folder carries the directory bit as
  // well.
  if (attributes & ATTRIBUTE_DIRECTORY) return ENTRY_FOLDER;
  return ENTRY_FILE;
}

std::string long_path_form(const std::string& path) {
  // Must come before the UNC test, which these prefixes also meet: "\\?\C:\a" would become
  // "\\?\UNC\?\C:\a".
  if (starts_with(path, "\\\\?\\") || starts_with(path, "\\\\.\\")) return path;
  if (starts_with(path, "\\\\")) return "\\\\?\\UNC\\" + path.substr(2);
  if (is_drive_path(path) && path.size() >= 3 && path[2] == '\\')
    return "\\\\?\\" + path;
  return path;
}

std::string ordinary_path_form(const std::string& path) {
  if (starts_with(path, "\\\\?\\UNC\\")) return "\\\\" + path.substr(8);
  if (starts_with(path, "\\\\?\\") && is_drive_path(path.substr(4)))
    return path.substr(4);
  return path;
}

bool is_absolute_path(const std::string& path) {
  return (is_drive_path(path) && path.size() >= 3 && path[2] == '\\') ||
         starts_with(path, "\\\\");
}

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
      ++i;
      continue;
    }
    // The number of continuation bytes that the lead byte calls for; 0 here means a stray
    // continuation byte, refused below.
    size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Keeps the lead byte's payload: for E6, need is 2, the mask 0x0F and the result 6.
    uint32_t code = c & (0x3F >> need);
    size_t k = 1;
    for (; k <= need && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
      code = (code << 6) | (s[i + k] & 0x3F);
    // The least code that needs each length, indexed by need; C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    static const uint32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
    if (need == 0 || k <= need || c > 0xF4 || code < LEAST[need] ||
        code > 0x10FFFF) {
      out += u'\uFFFD';
      // Skips the lead and the continuation bytes taken, at least one byte, so the loop always
      // advances and the byte that broke the sequence is read afresh.
      i += k;
      continue;
    }
    i += k;
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200: D83D DE00.
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);  // a lone surrogate stays one
    }
  }
  return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    // Only a high surrogate followed by a low one is joined; a lone D800 falls through to the
    // three-byte branch as ED A0 80.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}
