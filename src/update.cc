#include "update.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform.h"
#include "rules.h"

bool check_utf8(const char* bytes, size_t size, bool final, size_t* checked,
                size_t* bad) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
  const uint64_t HIGH_BITS = 0x8080808080808080ull;
  size_t i = 0;
  while (i < size) {
    // Most INI text is ASCII: skip it sixteen bytes at a time, then byte by
    // byte up to the first byte that is not ASCII.
    for (uint64_t a, b; i + 16 <= size; i += 16) {
      memcpy(&a, s + i, sizeof a);
      memcpy(&b, s + i + 8, sizeof b);
      if ((a | b) & HIGH_BITS) break;
    }
    while (i < size && s[i] < 0x80) ++i;
    // Then the characters up to the next ASCII byte, one by one.
    while (i < size && s[i] >= 0x80) {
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
        *bad = i;
        return false;
      }
      for (size_t k = 1; k <= need; ++k) {
        if (i + k == size) {
          if (final) {
            *bad = i;
            return false;
          }
          *checked = i;
          return true;
        }
        unsigned char cc = s[i + k];
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) {
          *bad = i;
          return false;
        }
      }
      i += need + 1;
    }
  }
  *checked = size;
  return true;
}

std::string utf8_failure_reason(uint64_t offset, unsigned char byte) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string hex = "0x";
  hex += HEX[byte >> 4];
  hex += HEX[byte & 15];
  return "不是有效的 UTF-8 文本（第 " + std::to_string(offset + 1) + " 字节 " +
         hex + "）";
}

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

namespace {

// Files are checked in pieces of this size, so that a file without an old
// value is never held whole.
const size_t PIECE_SIZE = 1 << 20;
// An old value that a piece boundary splits has at most this many bytes in
// the earlier piece; they are carried over to the next one.
const size_t CARRY_SIZE = IDENTIFIER_LENGTH - 1;
// Room for them in front of the piece, which keeps the piece aligned.
const size_t CARRY_ROOM = 64;

struct open_file {
  file_ref handle;
  bool is_open;
  ~open_file() {
    if (is_open) close_file(handle);
  }
  void close() {
    close_file(handle);
    is_open = false;
  }
};

std::string failure_line(const std::string& file_path,
                         const std::string& reason) {
  return "处理失败 [" + file_path + "]: " + reason;
}

bool read_whole(const open_file& file, const std::string& file_path,
                std::string* raw, std::string* reason) {
  size_t size = 0;
  raw->resize(64 * 1024);
  for (;;) {
    if (size == raw->size()) raw->resize(raw->size() * 2);
    size_t got;
    if (!read_file(file.handle, file_path, &(*raw)[size], raw->size() - size,
                   &got, reason))
      return false;
    if (got == 0) break;
    size += got;
  }
  raw->resize(size);
  return true;
}

// Everything of the update but the printing; returns the line to print.
std::string update_file(const std::string& file_path) {
  std::string reason;
  open_file file = {0, false};
  uint64_t size_when_opened = 0;
  file_id read_id = {0, {0, 0}};
  switch (open_for_reading(file_path, &file.handle, &size_when_opened, &read_id,
                           &reason)) {
    case OPEN_MISSING:
      return "文件不存在: " + file_path;
    case OPEN_FAILED:
      return failure_line(file_path, reason);
    case OPEN_OK:
      file.is_open = true;
      break;
  }

  // One pass over the pieces checks the UTF-8 and looks for old values. Most
  // files hold none and end here, read once and never held whole. Every
  // piece is read to the same, aligned place; the bytes carried over from the
  // piece before sit just in front of it.
  alignas(64) static char buffer[CARRY_ROOM + PIECE_SIZE];
  char* const piece = buffer + CARRY_ROOM;
  size_t carry = 0;     // bytes of the last piece kept in front of this one
  size_t pending = 0;   // of them, a character that the boundary cut short
  uint64_t offset = 0;  // the file offset of piece[0]
  size_t got = 0;
  bool at_end = false;
  for (;;) {
    if (!read_file(file.handle, file_path, piece, PIECE_SIZE, &got, &reason))
      return failure_line(file_path, reason);
    // A short read that reaches the size the file had when it was opened is
    // its end, so a small file takes a single read. A short read before that
    // (some network file systems give them) is not: taking it for the end
    // would cut the file short when it is rewritten.
    at_end = got == 0 || (got < PIECE_SIZE && offset + got >= size_when_opened);
    const char* from = piece - pending;
    size_t checked, bad;
    if (!check_utf8(from, pending + got, at_end, &checked, &bad))
      return failure_line(
          file_path,
          utf8_failure_reason(offset - pending + bad,
                              static_cast<unsigned char>(from[bad])));
    if (contains_old_value(piece - carry, carry + got)) break;
    if (at_end) return "无更改: " + file_path;
    pending = pending + got - checked;
    // A short piece can be shorter than the carry: keep what there is.
    size_t keep = std::min(CARRY_SIZE, carry + got);
    memmove(piece - keep, piece + got - keep, keep);
    carry = keep;
    offset += got;
  }

  // An old value occurs. A file that came whole in the first piece is used
  // as read, already checked; a larger one is read again, whole, as one
  // snapshot, and checked again. The rules apply to its text.
  std::string raw;
  if (offset == 0 && at_end) {
    raw.assign(piece, got);
  } else {
    if (!rewind_file(file.handle, file_path, &reason) ||
        !read_whole(file, file_path, &raw, &reason))
      return failure_line(file_path, reason);
    size_t checked, bad;
    if (!check_utf8(raw.data(), raw.size(), true, &checked, &bad))
      return failure_line(
          file_path,
          utf8_failure_reason(bad, static_cast<unsigned char>(raw[bad])));
  }
  file.close();
  std::string content = read_line_breaks(raw.data(), raw.size());
  bool modified = apply_replacement_rules(&content);
  if (!modified) return "无更改: " + file_path;  // changed since the first read
  std::string bytes = write_line_breaks(content, LINE_SEPARATOR);
  content.clear();
  content.shrink_to_fit();
  if (!rewrite_file(file_path, read_id, bytes, raw.data(), raw.size(), &reason))
    return failure_line(file_path, reason);
  return "已更新: " + file_path;
}

}  // namespace

void replace_in_file(const std::string& file_path) {
  try {
    std::string line;
    try {
      line = update_file(file_path);
    } catch (const std::bad_alloc&) {
      line = failure_line(file_path, "内存不足，无法处理这个文件");
    } catch (...) {
      line = failure_line(file_path, "内部错误");
    }
    print_line(line);
  } catch (...) {
    // Not even the line could be made: nothing is left to report with.
  }
}
