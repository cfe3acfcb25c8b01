// The Linux program as built and shipped: the folder listing that the build
// chose, and the static program of the release archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "test_util.h"

namespace {

// The program built with the readdir listing exists to keep the listing of
// macOS and the BSDs tested on Linux: it must list with readdir, the
// default one with getdents64.
TEST(LinuxBuild, ProgramListsFoldersAsChosenAtBuildTime) {
  if (ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer's runtime defines these calls itself";
  const bool readdir_listing = lists_with_readdir();
  run_result r =
      run_program({"nm", "-D", "--undefined-only", program_under_test()}, "/");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::set<std::string> imported;
  for (const std::string& line : split_lines(r.out)) {
    std::string name = line.substr(line.rfind(' ') + 1);
    imported.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(imported.count("getdents64"), readdir_listing ? 0u : 1u);
  EXPECT_EQ(imported.count("readdir") + imported.count("readdir64"),
            readdir_listing ? 1u : 0u);
}

#ifdef INIREFRESH_STATIC_EXE

// The static program, copied into a scratch mods folder.
class LinuxRelease : public mods_folder_test {
 protected:
  void SetUp() override {
    mods_folder_test::SetUp();
    run_program({"cp", INIREFRESH_STATIC_EXE, exe_}, "/");
  }
};

TEST_F(LinuxRelease, ProgramIsStaticAndRunsFromAnEmptyEnvironment) {
  // No program interpreter and no shared library: it runs on any Linux.
  run_result elf = run_program({"readelf", "-l", "-d", "-W", exe_}, "/");
  ASSERT_EQ(elf.exit_status, 0) << elf.err;
  ASSERT_NE(elf.out.find("Program Headers:"), std::string::npos) << elf.out;
  EXPECT_EQ(elf.out.find("INTERP"), std::string::npos) << elf.out;
  EXPECT_EQ(elf.out.find("(NEEDED)"), std::string::npos) << elf.out;

  file("a.ini", "[Model]\r\nid = 9d7d1fea\r\n");
  folder("sub");
  file("sub/b.ini", "; note\nid = 12345678\n");
  run_result r = run_program({"env", "-i", exe_}, "/");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "搜索目录: " + mods_ + "\n已更新: " + path("a.ini") +
                       "\n无更改: " + path("sub/b.ini") +
                       "\n\n搜索完成！找到 2 个INI文件，处理了 2 个文件\n");
  EXPECT_EQ(bytes("a.ini"), "[Model]\nid = ac370983\n");
  EXPECT_EQ(bytes("sub/b.ini"), "; note\nid = 12345678\n");
}

TEST_F(LinuxRelease, ArchiveHoldsStaticProgramGuideAndLicence) {
  const std::string archive = INIREFRESH_LINUX_ARCHIVE;
  if (access(archive.c_str(), F_OK) != 0)
    GTEST_SKIP() << "no " << archive << " (build target package)";
  run_result r =
      run_program({INIREFRESH_CMAKE, "-E", "tar", "xf", archive}, root_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // One folder, named as the archive, holding the three files.
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{
                                 INIREFRESH_LINUX_ARCHIVE_FOLDER, "mods"}));
  std::string folder = root_ + "/" INIREFRESH_LINUX_ARCHIVE_FOLDER;
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"LICENSE", "README.txt", "inirefresh"}));
  EXPECT_TRUE(read_bytes(folder + "/inirefresh") ==
              read_bytes(INIREFRESH_STATIC_EXE))
      << "the archive holds another build of the program";
  struct stat st;
  ASSERT_EQ(stat((folder + "/inirefresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u) << "not executable";
  EXPECT_TRUE(read_bytes(folder + "/LICENSE") ==
              read_bytes(INIREFRESH_SOURCE_DIR "/LICENSE"));
  EXPECT_TRUE(read_bytes(folder + "/README.txt") ==
              read_bytes(INIREFRESH_SOURCE_DIR "/packaging/README-linux.txt"));
}

#endif  // INIREFRESH_STATIC_EXE

}  // namespace
