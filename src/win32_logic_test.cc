#include "win32_logic.h"

#include <gtest/gtest.h>

namespace {

const uint32_t FILE_ATTR = 0x20;  // FILE_ATTRIBUTE_ARCHIVE
const uint32_t DIR = 0x10;
const uint32_t REPARSE = 0x400;

// Wine cannot make Windows symbolic links or junctions, so the decision is
// tested here, with the values that Windows reports in a folder's listing.
TEST(Win32Listing, SymbolicLinksArePassedOverJunctionsEntered) {
  const struct {
    uint32_t attributes, tag;
    entry_kind kind;
  } cases[] = {
      {FILE_ATTR, 0, ENTRY_FILE},
      {DIR, 0, ENTRY_FOLDER},
      {DIR | 0x2 | 0x4, 0, ENTRY_FOLDER},                // hidden, system
      {DIR | REPARSE, 0xA000000C, ENTRY_SYMLINK},        // mklink /D
      {FILE_ATTR | REPARSE, 0xA000000C, ENTRY_SYMLINK},  // mklink
      {FILE_ATTR | REPARSE, 0xA000001D, ENTRY_SYMLINK},  // made by WSL
      {DIR | REPARSE, 0xA0000003, ENTRY_FOLDER},         // junction, mklink /J
      {DIR | REPARSE, 0x9000601A, ENTRY_FOLDER},         // OneDrive folder
      {DIR | REPARSE, 0, ENTRY_FOLDER},  // how Wine shows a Linux folder link
      {FILE_ATTR | REPARSE, 0x80000013, ENTRY_FILE},  // deduplicated file
      {FILE_ATTR | REPARSE, 0x9000001A, ENTRY_FILE},  // cloud placeholder
      // Without the reparse attribute the tag field means nothing.
      {DIR, 0xA000000C, ENTRY_FOLDER},
      {FILE_ATTR, 0xA000000C, ENTRY_FILE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_entry(c.attributes, c.tag), c.kind)
        << std::hex << c.attributes << " " << c.tag;
}

TEST(Win32Paths, LongFormInsideOrdinaryFormPrinted) {
  const struct {
    const char* ordinary;
    const char* long_form;
  } cases[] = {
      {"C:\\Mods\\a.ini", "\\\\?\\C:\\Mods\\a.ini"},
      {"d:\\", "\\\\?\\d:\\"},
      {"\\\\server\\share\\Mods", "\\\\?\\UNC\\server\\share\\Mods"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(long_path_form(c.ordinary), c.long_form);
    EXPECT_EQ(ordinary_path_form(c.long_form), c.ordinary);
    // Each form is left alone by the conversion to it.
    EXPECT_EQ(long_path_form(c.long_form), c.long_form);
    EXPECT_EQ(ordinary_path_form(c.ordinary), c.ordinary);
  }
  // A volume without a drive letter has no ordinary form.
  const char* volume = "\\\\?\\Volume{0f5e}\\Mods";
  EXPECT_EQ(ordinary_path_form(volume), volume);
  EXPECT_EQ(long_path_form(volume), volume);
  EXPECT_EQ(long_path_form("\\\\.\\pipe\\x"), "\\\\.\\pipe\\x");
}

// The folder searched is the program's own, never the working directory:
// a path that depends on it is not taken for the program's.
TEST(Win32Paths, OnlyAbsolutePathsNameTheProgramsFolder) {
  const struct {
    const char* path;
    bool absolute;
  } cases[] = {
      {"C:\\Mods\\inirefresh.exe", true},
      {"d:\\", true},
      {"\\\\server\\share\\inirefresh.exe", true},
      {"\\\\?\\C:\\Mods\\inirefresh.exe", true},
      {"\\\\?\\unix\\tmp\\inirefresh.exe", true},
      {"unix\\tmp\\mods\\inirefresh.exe", false},  // as Wine reports it
      {"\\Mods\\inirefresh.exe", false},           // on the current drive
      {"C:Mods\\inirefresh.exe", false},           // in C:'s working directory
      {"C:", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_absolute_path(c.path), c.absolute) << c.path;
}

TEST(Win32Text, Utf16RoundTripKeepsEveryName) {
  const std::u16string names[] = {
      u"",
      u"plain.ini",
      u"模组\\角色.ini",
      u"\U0001F600.ini",                                   // a surrogate pair
      std::u16string(u"a") + char16_t(0xD800) + u"b.ini",  // lone surrogates:
      std::u16string(1, char16_t(0xDC00)),                 // Windows allows
      std::u16string(1, char16_t(0xDBFF)),                 // them in names
  };
  for (const std::u16string& name : names)
    EXPECT_EQ(utf8_to_utf16(utf16_to_utf8(name)), name);
  // A surrogate pair is one character, up to the ends of both ranges.
  const struct {
    std::u16string utf16;
    std::string utf8;
  } pairs[] = {
      {u"模\U0001F600", "模\xF0\x9F\x98\x80"},
      {u"\U00010000", "\xF0\x90\x80\x80"},  // D800 DC00
      {u"\U0001F3FF", "\xF0\x9F\x8F\xBF"},  // D83C DFFF, a skin tone
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},  // DBFF DFFF
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(utf16_to_utf8(p.utf16), p.utf8) << p.utf8;
    EXPECT_EQ(utf8_to_utf16(p.utf8), p.utf16) << p.utf8;
  }
}

TEST(Win32Text, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(utf8_to_utf16("a\xFFz"), u"a\uFFFDz");
  EXPECT_EQ(utf8_to_utf16("\xC0\x80"), u"\uFFFD");  // overlong
  EXPECT_EQ(utf8_to_utf16("\xE6\xA8"), u"\uFFFD");  // cut short
  EXPECT_EQ(utf8_to_utf16("\xE6\xA8x"), u"\uFFFDx");
  EXPECT_EQ(utf8_to_utf16("\xF4\x90\x80\x80"), u"\uFFFD");  // above U+10FFFF
  EXPECT_EQ(utf8_to_utf16("\x80x"), u"\uFFFDx");            // stray
}

}  // namespace
