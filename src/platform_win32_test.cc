// The Windows layer called directly, in the Windows build's unit tests (run
// under Wine): listing, opening, reading, rewriting, file identity and the
// texts of system errors. What needs a console (output, Ctrl+C, the pause)
// is tested end to end in wine_test.cc.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "platform.h"
#include "test_util.h"
#include "win32_logic.h"

namespace {

std::wstring api_path(const std::string& path) {
  std::u16string u = utf8_to_utf16(long_path_form(path));
  return std::wstring(u.begin(), u.end());
}

bool any_name(const char*) { return true; }

// `reason` is {what}：{system message}（{path}）, the message one line.
void expect_failure(const std::string& reason, const std::string& what,
                    const std::string& path) {
  std::string head = what + "：", tail = "（" + path + "）";
  ASSERT_GT(reason.size(), head.size() + tail.size()) << reason;
  EXPECT_EQ(reason.substr(0, head.size()), head) << reason;
  EXPECT_EQ(reason.substr(reason.size() - tail.size()), tail) << reason;
  std::string message =
      reason.substr(head.size(), reason.size() - head.size() - tail.size());
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << reason;
  EXPECT_NE(message.back(), ' ') << reason;
}

class Win32Layer : public testing::Test {
 protected:
  void SetUp() override { folder_ = make_temp_folder(); }
  void TearDown() override { remove_tree(folder_); }

  std::string path(const std::string& rel) { return folder_ + "\\" + rel; }
  void folder(const std::string& rel) {
    ASSERT_TRUE(CreateDirectoryW(api_path(path(rel)).c_str(), nullptr)) << rel;
  }
  void file(const std::string& rel, const std::string& bytes) {
    write_bytes(path(rel), bytes);
  }
  std::string bytes(const std::string& rel) { return read_bytes(path(rel)); }

  // A folder deeper than MAX_PATH, with a Chinese name: returned relative.
  std::string long_folder() {
    std::string rel;
    for (char c = 'a'; c < 'f'; ++c) {
      rel += std::string(60, c);
      folder(rel);
      rel += "\\";
    }
    rel += "模组";
    folder(rel);
    EXPECT_GT(path(rel).size(), 300u);
    return rel;
  }

  // The folders and the ".ini" files in a folder, by name.
  std::vector<folder_entry> listing(const std::string& rel,
                                    file_id* id = nullptr,
                                    bool (*wanted)(const char*) = is_ini_name) {
    file_id ignored = {0, {0, 0}, 0, 0};
    if (id) *id = ignored;
    std::vector<folder_entry> entries;
    EXPECT_EQ(list_folder(rel.empty() ? folder_ : path(rel), wanted,
                          id ? id : &ignored, &entries),
              LIST_OK)
        << rel;
    std::sort(entries.begin(), entries.end(),
              [](const folder_entry& a, const folder_entry& b) {
                return a.name < b.name;
              });
    return entries;
  }

  // Every name in a folder, sorted.
  std::vector<std::string> names(const std::string& rel) {
    std::vector<std::string> result;
    for (const folder_entry& e : listing(rel, nullptr, any_name))
      result.push_back(e.name);
    return result;
  }

  // Opens, reads whole, rewinds, reads again, reads at offsets and closes;
  // returns the id, asked with the id of the file's folder (unknown: asked
  // whole).
  file_id read_whole(const std::string& p, std::string* content,
                     const file_id& folder = UNKNOWN_ID) {
    opened_file opened;
    std::string reason;
    if (open_for_reading(p, &opened, &reason) != OPEN_OK) {
      ADD_FAILURE() << p << ": " << reason;
      return file_id{0, {0, 0}, 0, 0};
    }
    // Only the size and the number of names come with the opening on
    // Windows: the id is asked for apart.
    EXPECT_FALSE(opened.has_id());
    links_ = opened.links;
    file_ref f = opened.handle;
    uint64_t size = opened.size;
    file_id id = identify_file(f, folder);
    std::string reads[2];
    for (std::string& read : reads) {
      char buffer[4096];
      size_t got;
      while (read_file(f, p, buffer, sizeof buffer, &got, &reason) && got > 0)
        read.append(buffer, got);
      EXPECT_TRUE(rewind_file(f, p, &reason)) << reason;
    }
    // At offsets, as the ranges of a large file are read: two threads at
    // once, each every other part of 4 KiB from the end back; past the end
    // nothing, as at the end. Then in turn once more, from the start.
    std::string at(reads[0].size(), '\0');
    auto read_parts = [&](size_t first) {
      for (size_t part = (at.size() + 4095) / 4096; part-- > 0;) {
        if (part % 2 != first) continue;
        size_t got, want = std::min<size_t>(4096, at.size() - part * 4096);
        std::string why;
        EXPECT_TRUE(
            read_file_at(f, p, &at[part * 4096], want, part * 4096, &got, &why))
            << why;
        EXPECT_EQ(got, want);
      }
    };
    std::thread other(read_parts, 1);
    read_parts(0);
    other.join();
    EXPECT_TRUE(at == reads[0]);
    for (uint64_t past : {size, size + 100}) {
      char byte;
      size_t got = 1;
      EXPECT_TRUE(read_file_at(f, p, &byte, 1, past, &got, &reason)) << reason;
      EXPECT_EQ(got, 0u);
    }
    EXPECT_TRUE(rewind_file(f, p, &reason)) << reason;
    std::string again;
    char buffer[4096];
    size_t got;
    while (read_file(f, p, buffer, sizeof buffer, &got, &reason) && got > 0)
      again.append(buffer, got);
    close_file(f);
    EXPECT_EQ(size, reads[0].size());
    EXPECT_EQ(reads[1], reads[0]);
    EXPECT_TRUE(again == reads[0]);
    *content = reads[0];
    return id;
  }

  std::string folder_;
  uint64_t links_ = 0;  // of the file that read_whole read last
};

TEST_F(Win32Layer, ListingKeepsFoldersAndWantedFiles) {
  file("a.ini", "");
  file("B.INI", "");
  file("notes.txt", "");
  file(".hidden.ini", "");
  SetFileAttributesW(api_path(path(".hidden.ini")).c_str(),
                     FILE_ATTRIBUTE_HIDDEN);
  file("角色.ini", "");
  folder("sub");
  folder("模组.ini");  // a folder, whatever its name
  std::vector<folder_entry> entries = listing("");
  ASSERT_EQ(entries.size(), 6u);
  const struct {
    const char* name;
    bool is_folder;
  } expected[] = {{".hidden.ini", false}, {"B.INI", false},
                  {"a.ini", false},       {"sub", true},
                  {"模组.ini", true},     {"角色.ini", false}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].is_folder, expected[i].is_folder) << expected[i].name;
    EXPECT_FALSE(entries[i].is_symlink) << expected[i].name;
  }

  // A folder deeper than MAX_PATH.
  std::string deep = long_folder();
  file(deep + "\\深.ini", "");
  EXPECT_EQ(names(deep), std::vector<std::string>{"深.ini"});

  // A missing folder, and a file, are not listed.
  file_id id = {0, {0, 0}, 0, 0};
  std::vector<folder_entry> none;
  EXPECT_EQ(list_folder(path("missing"), is_ini_name, &id, &none), LIST_FAILED);
  EXPECT_EQ(list_folder(path("a.ini"), is_ini_name, &id, &none), LIST_FAILED);
}

TEST_F(Win32Layer, IdsTellFilesAndFoldersApart) {
  folder("sub");
  folder("sub\\deeper");
  file_id top, top_again, sub, deeper;
  file_id top_in_capitals = {0, {0, 0}, 0, 0};
  listing("", &top);
  listing("", &top_again);
  std::string upper = folder_;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(toupper(c)); });
  std::vector<folder_entry> entries;
  ASSERT_EQ(list_folder(upper, is_ini_name, &top_in_capitals, &entries),
            LIST_OK);
  listing("sub", &sub);
  listing("sub\\deeper", &deeper);
  EXPECT_TRUE(same_file(top, top_again));
  EXPECT_TRUE(same_file(top, top_in_capitals));  // names ignore letter case
  EXPECT_FALSE(same_file(top, sub));
  EXPECT_FALSE(same_file(sub, deeper));
  // A subfolder's id comes with its parent's listing, the same as asked.
  std::vector<folder_entry> in_sub = listing("sub");
  ASSERT_EQ(in_sub.size(), 1u);
  EXPECT_TRUE(same_file(in_sub[0].id, deeper));

  // Two names of one file are one file; a copy is another.
  file("a.ini", "x");
  ASSERT_TRUE(CreateHardLinkW(api_path(path("b.ini")).c_str(),
                              api_path(path("a.ini")).c_str(), nullptr));
  file("copy.ini", "x");
  std::string content;
  file_id a = read_whole(path("a.ini"), &content);
  EXPECT_TRUE(same_file(a, read_whole(path("b.ini"), &content)));
  EXPECT_EQ(links_, 2u);
  EXPECT_FALSE(same_file(a, read_whole(path("copy.ini"), &content)));
  EXPECT_EQ(links_, 1u);
  EXPECT_FALSE(same_file(a, sub));
  // Told with its folder's id, whose volume it takes, a file's id is the
  // one asked whole.
  file_id beside = read_whole(path("a.ini"), &content, top);
  EXPECT_TRUE(same_file(beside, a));
  EXPECT_EQ(beside.size, a.size);
  EXPECT_EQ(beside.changed, a.changed);
  // An id that the system could not give matches nothing, itself included.
  file_id unknown = {0, {0, 0}, 0, 0};
  EXPECT_FALSE(same_file(unknown, unknown));
}

TEST_F(Win32Layer, OpenAndReadWholeFiles) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += static_cast<char>(i * 7);
  const struct {
    std::string rel, bytes;
  } files[] = {
      {"big.ini", big},
      {"empty.ini", ""},
      {"crlf.ini", "[Model]\r\nid = 9d7d1fea\r\n"},
      {"角色.ini", "\xEF\xBB\xBF; note\n"},
      {long_folder() + "\\深.ini", "; deep\n"},
  };
  for (const auto& f : files) {
    file(f.rel, f.bytes);
    std::string content;
    read_whole(path(f.rel), &content);
    EXPECT_TRUE(content == f.bytes) << f.rel << ": " << content.size();
  }

  opened_file opened;
  std::string reason;
  EXPECT_EQ(open_for_reading(path("missing.ini"), &opened, &reason),
            OPEN_MISSING);
  EXPECT_EQ(open_for_reading(path("no\\such.ini"), &opened, &reason),
            OPEN_MISSING);
  folder("folder.ini");
  EXPECT_EQ(open_for_reading(path("folder.ini"), &opened, &reason),
            OPEN_FAILED);
  EXPECT_EQ(reason,
            "不是普通文件：这是一个文件夹（" + path("folder.ini") + "）");

  // A pipe is turned away before anything is read from it.
  std::string pipe_name =
      "\\\\.\\pipe\\inirefresh-test-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe =
      CreateNamedPipeW(api_path(pipe_name).c_str(), PIPE_ACCESS_DUPLEX,
                       PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_for_reading(pipe_name, &opened, &reason), OPEN_FAILED);
  CloseHandle(pipe);
  EXPECT_EQ(reason,
            "不是普通文件：这是一个命名管道（FIFO）（" + pipe_name + "）");

  // A read past 4 GiB: the offset's high half reaches the system. The file
  // is sparse (marked so where the system keeps sparse files).
  HANDLE sparse =
      CreateFileW(api_path(path("sparse.ini")).c_str(), GENERIC_WRITE, 0,
                  nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(sparse, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  DeviceIoControl(sparse, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &done,
                  nullptr);
  LARGE_INTEGER far_offset;
  far_offset.QuadPart = (4LL << 30) + 1;
  ASSERT_TRUE(SetFilePointerEx(sparse, far_offset, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(sparse, "y", 1, &done, nullptr));
  CloseHandle(sparse);
  ASSERT_EQ(open_for_reading(path("sparse.ini"), &opened, &reason), OPEN_OK)
      << reason;
  char far_byte = 0;
  size_t far_got = 0;
  EXPECT_TRUE(read_file_at(opened.handle, path("sparse.ini"), &far_byte, 1,
                           (4ULL << 30) + 1, &far_got, &reason))
      << reason;
  EXPECT_EQ(far_got, 1u);
  EXPECT_EQ(far_byte, 'y');
  close_file(opened.handle);

  // A read at an offset that the system refuses (a handle without reading)
  // fails with the system's reason.
  file("write-only.ini", "x");
  HANDLE write_only =
      CreateFileW(api_path(path("write-only.ini")).c_str(), GENERIC_WRITE, 0,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(write_only, INVALID_HANDLE_VALUE);
  char byte;
  size_t got;
  EXPECT_FALSE(read_file_at(reinterpret_cast<file_ref>(write_only),
                            path("write-only.ini"), &byte, 1, 0, &got,
                            &reason));
  CloseHandle(write_only);
  expect_failure(reason, "读取文件失败", path("write-only.ini"));

  // Held by another program that shares nothing, for longer than the
  // waits: the line says so, with the system's reason.
  file("held.ini", "x");
  HANDLE held = CreateFileW(api_path(path("held.ini")).c_str(), GENERIC_READ, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_for_reading(path("held.ini"), &opened, &reason), OPEN_FAILED);
  CloseHandle(held);
  expect_failure(reason, "无法打开文件，另一个程序正在使用它",
                 path("held.ini"));
}

TEST_F(Win32Layer, RewriteReplacesTheFileWholeAndLeavesNothingBeside) {
  std::string deep = long_folder();
  for (const std::string& rel : {std::string("a.ini"), deep + "\\深.ini"}) {
    std::string old_bytes = "[Model]\nid = 9d7d1fea\n";
    std::string new_bytes = "[Model]\r\nid = ac370983\r\n";
    file(rel, old_bytes);
    std::string content;
    file_id id = read_whole(path(rel), &content);
    std::string reason;
    EXPECT_EQ(rewrite_file(path(rel), id, new_bytes, old_bytes.data(),
                           old_bytes.size(), &reason),
              REWRITE_DONE)
        << reason;
    EXPECT_EQ(bytes(rel), new_bytes);
  }
  EXPECT_EQ(names(""),
            (std::vector<std::string>{"a.ini", std::string(60, 'a')}));
  EXPECT_EQ(names(deep), std::vector<std::string>{"深.ini"});
}

// A replace would split a hard link: the file is written in place, and both
// names keep showing one file with the new bytes.
TEST_F(Win32Layer, RewriteKeepsHardLinks) {
  file("a.ini", "id = 9d7d1fea\n");
  ASSERT_TRUE(CreateHardLinkW(api_path(path("other.txt")).c_str(),
                              api_path(path("a.ini")).c_str(), nullptr));
  std::string content;
  file_id id = read_whole(path("a.ini"), &content);
  std::string reason;
  EXPECT_EQ(rewrite_file(path("a.ini"), id, "id = ac370983\r\n", content.data(),
                         content.size(), &reason),
            REWRITE_DONE)
      << reason;
  EXPECT_EQ(bytes("other.txt"), "id = ac370983\r\n");
  EXPECT_TRUE(same_file(read_whole(path("a.ini"), &content),
                        read_whole(path("other.txt"), &content)));
}

TEST_F(Win32Layer, RewriteFailsAndLeavesTheFile) {
  // Replaced by another file since it was read: nothing is written.
  file("a.ini", "id = 9d7d1fea\n");
  std::string content, reason;
  file_id id = read_whole(path("a.ini"), &content);
  file("b.ini", "; theirs\n");
  ASSERT_TRUE(MoveFileExW(api_path(path("b.ini")).c_str(),
                          api_path(path("a.ini")).c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(rewrite_file(path("a.ini"), id, "id = ac370983\n", content.data(),
                         content.size(), &reason),
            REWRITE_FAILED);
  EXPECT_EQ(reason, "文件在读取之后被改动或被另一个文件取代，没有写入（" +
                        path("a.ini") + "）");
  EXPECT_EQ(bytes("a.ini"), "; theirs\n");

  // Held by another program that shares nothing.
  id = read_whole(path("a.ini"), &content);
  HANDLE held = CreateFileW(api_path(path("a.ini")).c_str(), GENERIC_READ, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(rewrite_file(path("a.ini"), id, "new\n", content.data(),
                         content.size(), &reason),
            REWRITE_FAILED);
  CloseHandle(held);
  expect_failure(reason, "无法打开文件进行写入", path("a.ini"));
  EXPECT_EQ(bytes("a.ini"), "; theirs\n");

  // Read-only.
  ASSERT_TRUE(SetFileAttributesW(api_path(path("a.ini")).c_str(),
                                 FILE_ATTRIBUTE_READONLY));
  HANDLE writable = CreateFileW(api_path(path("a.ini")).c_str(), GENERIC_WRITE,
                                0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (writable != INVALID_HANDLE_VALUE) {
    CloseHandle(writable);
    GTEST_SKIP() << "a read-only file can be written here (Wine as root; "
                    "scripts/wine.sh runs it as nobody)";
  }
  EXPECT_EQ(rewrite_file(path("a.ini"), id, "new\n", content.data(),
                         content.size(), &reason),
            REWRITE_FAILED);
  expect_failure(reason, "无法打开文件进行写入", path("a.ini"));
  EXPECT_EQ(bytes("a.ini"), "; theirs\n");
  EXPECT_EQ(names(""), std::vector<std::string>{"a.ini"});
}

}  // namespace
