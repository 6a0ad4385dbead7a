/*
 * Runs the ini classes and the atomic file writer against real files in a temporary folder.
 * TMemIniFile collects changes in memory until UpdateFile, while TIniFile puts each change on disk
 * at once, so the tests compare the file's bytes before and after those calls. The last tests go
 * below the ini format, to what may be replaced and when new contents become visible under the old
 * name.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "IniFiles.h"
#include "SysUtils.h"
#include "platform/TempFolder.h"

namespace nx {
namespace {

using nxtest::ReadFile;
using nxtest::WriteFile;

// Mixes what a parser has to cope with: CRLF line ends, both comment signs, blanks around a key
// and its value, a quoted value and an empty line between sections. The writing test compares
// whole files with it, so a change here must be repeated there.
const char* const kSettings =
    "; Tarvek settings\r\n"
    "[Settings]\r\n"
    "Palm=4\r\n"
    "  Mins = 1  \r\n"
    "regn=G-ABCD\r\n"
    "quoted=\"  padded  \"\r\n"
    "\r\n"
    "[registration]\r\n"
    "# who\r\n"
    "UserName=J. Pilot\r\n";

class IniFilesTest : public ::testing::Test {
protected:
  // Dir must be declared before Path, whose initializer uses it. The test framework builds a new
  // fixture for each test, so no files carry over.
  nxtest::TTempFolder Dir{"ini"};
  std::string Path = Dir / "TrvekPro.ini";
};

TEST_F(IniFilesTest, SectionsAndKeysMatchWithoutRegardToCase) {
  WriteFile(Path, kSettings);
  TMemIniFile ini(Path);
  EXPECT_EQ(ini.ReadString("settings", "PALM", "x"), "4");
  // Blanks around key and value are dropped here; the quoted value below keeps its inner blanks
  // and loses the quotes.
  EXPECT_EQ(ini.ReadString("SETTINGS", "mins", "x"), "1");
  EXPECT_EQ(ini.ReadString("Registration", "username", ""), "J. Pilot");
  EXPECT_EQ(ini.ReadString("settings", "quoted", ""), "  padded  ");
  EXPECT_EQ(ini.ReadString("settings", "UserName", "none"), "none") << "key of another section";
  EXPECT_EQ(ini.ReadString("nosuch", "Palm", "d"), "d");
  EXPECT_TRUE(ini.ValueExists("SeTTings", "REGN"));
  EXPECT_FALSE(ini.ValueExists("settings", "AndroidWifiSync"));
  EXPECT_TRUE(ini.SectionExists("REGISTRATION"));
  // Lookups ignore case, but the lists return names in the file's own spelling and order.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Settings", "registration"}));
  EXPECT_EQ(ini.ReadSection("settings"), (std::vector<std::string>{"Palm", "Mins", "regn", "quoted"}));
}

TEST_F(IniFilesTest, IntegersAndBooleansAsTheClassLibraryReadsThem) {
  struct TCase {
    const char* Value;  // nullptr: key missing
    int32_t Integer;    // with default -7
    bool BoolDefaultFalse, BoolDefaultTrue;
  };
  // A boolean is the integer compared with zero, so "2" is true, while the word "true" is no
  // number and yields the default. Hexadecimal fills all 32 bits, so $FFFFFFFF is -1, but decimal
  // 2147483648 is out of range and yields the default.
  const TCase cases[] = {
      {"0", 0, false, false},          {"1", 1, true, true},
      {"-1", -1, true, true},          {"2", 2, true, true},
      {"  12  ", 12, true, true},      {"$10", 16, true, true},
      {"0x0", 0, false, false},        {"$FFFFFFFF", -1, true, true},
      {"2147483647", 2147483647, true, true},
      {"2147483648", -7, false, true}, {"true", -7, false, true},
      {"False", -7, false, true},      {"", -7, false, true},
      {"1.5", -7, false, true},        {"12abc", -7, false, true},
      {"-", -7, false, true},          {nullptr, -7, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Value ? c.Value : "(missing)");
    // An empty Value still writes "k=", so a key without text and a key that is absent are two
    // separate cases; both read as the default.
    WriteFile(Path, c.Value ? std::string("[settings]\nk=") + c.Value + "\n" : "[settings]\n");
    TMemIniFile ini(Path);
    EXPECT_EQ(ini.ReadInteger("settings", "k", -7), c.Integer);
    EXPECT_EQ(ini.ReadBool("settings", "k", false), c.BoolDefaultFalse);
    EXPECT_EQ(ini.ReadBool("settings", "k", true), c.BoolDefaultTrue);
  }
}

TEST_F(IniFilesTest, WritingKeepsTheRestOfTheFileAsItWas) {
  // The narrow mode makes the permission check below meaningful, since a newly created file would
  // commonly get a wider one.
  WriteFile(Path, kSettings, 0600);
  TMemIniFile ini(Path);
  ini.WriteString("SETTINGS", "MINS", "0");         // existing key: its own spelling stays
  ini.WriteString("settings", "AndroidWifiSync", "1");  // new key: end of its section
  ini.WriteInteger("Extra", "n", 42);               // new section: end of file
  EXPECT_EQ(ReadFile(Path), kSettings) << "nothing is written before UpdateFile";
  ini.UpdateFile();
  // The rewritten line loses its blanks, untouched lines keep every byte, the new key goes before
  // the empty line that closes its section, and added lines take the file's CRLF.
  EXPECT_EQ(ReadFile(Path),
            "; Tarvek settings\r\n"
            "[Settings]\r\n"
            "Palm=4\r\n"
            "Mins=0\r\n"
            "regn=G-ABCD\r\n"
            "quoted=\"  padded  \"\r\n"
            "AndroidWifiSync=1\r\n"
            "\r\n"
            "[registration]\r\n"
            "# who\r\n"
            "UserName=J. Pilot\r\n"
            "[Extra]\r\n"
            "n=42\r\n");
  struct stat st {};
  ASSERT_EQ(stat(Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file's permissions are kept";
  // Reads through a second object, so the answer comes from the file and not from the first
  // object's memory.
  TMemIniFile again(Path);
  EXPECT_TRUE(again.ReadBool("settings", "androidwifisync", false));
}

TEST_F(IniFilesTest, LastLineWithoutLineEndAndValuesWithLineBreaks) {
  WriteFile(Path, "[a]\nx=1");
  TMemIniFile ini(Path);
  // The value is cut at its line break; otherwise z would come back as a key of its own. The
  // unfinished line x=1 must also get its line end before y is added.
  ini.WriteString("a", "y", "two\nz=injected");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(Path), "[a]\nx=1\ny=two\n");
}

TEST_F(IniFilesTest, IniFileWritesAtOnceAndCreatesAMissingFile) {
  {
    TIniFile ini(Path);  // no file yet: everything reads as its default
    EXPECT_FALSE(ini.ReadBool("settings", "AndroidWifiSync", false));
    EXPECT_EQ(ini.ReadString("settings", "Palm", ""), "");
    ini.WriteString("Settings", "Palm", "4");
    EXPECT_EQ(ReadFile(Path), "[Settings]\nPalm=4\n");
    ini.DeleteKey("settings", "palm");
    EXPECT_EQ(ReadFile(Path), "[Settings]\n");
    // Erasing the last section leaves an empty file and does not remove it, which is why one entry
    // is counted below.
    ini.EraseSection("SETTINGS");
    EXPECT_EQ(ReadFile(Path), "");
  }
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(Dir.Path)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(IniFilesTest, FailedWriteRaisesAndLeavesTheFileAlone) {
  // Constructing on an impossible path does not raise; the error comes with the first write.
  TIniFile ini(Dir / "missing folder/x.ini");
  EXPECT_THROW(ini.WriteString("s", "k", "v"), EOSError);
}

TEST_F(IniFilesTest, OnlyAFileIsReplacedNeverAPipeOrFolder) {
  const std::string pipe = Dir / "pipe.ini";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string folder = Dir / "folder.ini";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {pipe, folder}) {
    SCOPED_TRACE(path);
    // Renaming a new file over a pipe would succeed and silently replace it, so the writer has to
    // look at what the path is first.
    EXPECT_THROW(WriteFileAtomically(path, "[s]\nk=v\n"), EOSError);
  }
  struct stat st {};
  ASSERT_EQ(stat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The new contents reach the file only when published; a staged file never
// published leaves the old contents and nothing beside them.
TEST_F(IniFilesTest, AStagedFileReplacesOnlyWhenPublished) {
  const std::string path = Dir / "marker";
  WriteFileAtomically(path, "old");
  // Opens the path anew on each call, so it sees whichever file bears the name at that moment.
  auto read = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(Dir.Path), {});
  };
  {
    TStagedFile staged(path, "new");
    EXPECT_EQ(read(), "old");
    // The old file and the staged one, which lies beside it in the same folder.
    EXPECT_EQ(entries(), 2);
  }
  EXPECT_EQ(read(), "old");
  EXPECT_EQ(entries(), 1);
  {
    TStagedFile staged(path, "new");
    staged.Publish();
    EXPECT_EQ(read(), "new");
  }
  // The staged object is gone by now; after publishing, its destructor must leave the file in
  // place.
  EXPECT_EQ(read(), "new");
  EXPECT_EQ(entries(), 1);
}

}  // namespace
}  // namespace nx
