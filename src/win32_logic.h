// The decisions of the Windows layer that need no Windows API: kept apart
// from platform_win32.cc so that they are built and tested on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What a listed entry is, told from its attributes and its reparse tag (the
// dwFileAttributes and dwReserved0 of WIN32_FIND_DATAW).
enum entry_kind {
  ENTRY_FILE,     // anything that is not a folder: goes to the ".ini" filter
  ENTRY_FOLDER,   // entered; junctions and other folder reparse points too
  ENTRY_SYMLINK,  // a symbolic link: followed to tell whether it is a folder
};
entry_kind classify_entry(uint32_t attributes, uint32_t reparse_tag);

// "C:\a" -> "\\?\C:\a", "\\server\share\a" -> "\\?\UNC\server\share\a": the
// form in which the system applies no length limit. Other paths stay.
std::string long_path_form(const std::string& path);
// The reverse, for printing: "\\?\C:\a" -> "C:\a", "\\?\UNC\s\a" -> "\\s\a".
std::string ordinary_path_form(const std::string& path);

// The path names a place whatever the working directory: "C:\a", a UNC
// path or one of the "\\?\" and "\\.\" forms; not "a", "\a" (the
// current drive's) or "C:a" (the drive's own working directory).
bool is_absolute_path(const std::string& path);

// UTF-8 to UTF-16 and back. A lone surrogate, which Windows allows in a name,
// is carried through as its three-byte form, so that every name that the
// system lists reaches the system again unchanged. Bytes that are not UTF-8
// become U+FFFD.
std::u16string utf8_to_utf16(const std::string& text);
std::string utf16_to_utf8(const std::u16string& text);
