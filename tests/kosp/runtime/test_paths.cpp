/*
 * Checks path building, whole-file access, link-free opening, database file names and line
 * reading, mostly on real files in the fixture's directory. Relative names are resolved through
 * settings made inside the tests, SetFecLogPath for log and data files and SetFecHome for database
 * and self-test files, so these calls come before the reads and writes that depend on them. The
 * checked readers have a stricter contract than the plain ones: they take absolute paths only and
 * treat a link as a missing file. Besides the return codes, the buffers are compared to show what
 * was stored, cut or left alone.
 */
#include "kosp/runtime/paths.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

using kosp::test::fileExists;
using kosp::test::readFile;
using kosp::test::writeFile;

using PathsTest = kosp::test::RuntimeTest;

TEST_F(PathsTest, AbsolutePathsAndDelimiters)
{
    struct Case { const char* path; int absolute; };
    // What counts is whether a directory may still be put in front, so "./x" and "C:x" give 1. A
    // lone "/" names no file and gives 0.
    const Case cases[] = {{"/x", 1}, {"./x", 1}, {"C:x", 1}, {"\\x", 1}, {"x/y", 0}, {"/", 0}, {"", 0}, {"..", 0}};
    for (const auto& c : cases) EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_EQ(isAbsolutePath(nullptr), 0);

    char text[16] = "abc";
    // The return value is the length before the call: 3 while the delimiter is being added, 4 once
    // it is there.
    EXPECT_EQ(assertPathDelimiter(text, 16), 3);
    EXPECT_STREQ(text, "abc/");
    EXPECT_EQ(assertPathDelimiter(text, 16), 4);
    EXPECT_STREQ(text, "abc/");
    // Only the first 2 characters are kept, with "/" at index 2 and the end at index 3, but the
    // result is still the old length 6.
    char cut[16] = "abcdef";
    EXPECT_EQ(assertPathDelimiter(cut, 2), 6);
    EXPECT_STREQ(cut, "ab/");
    // First n characters that end in "/": the text stays whole.
    char ends[16] = "ab/cd";
    EXPECT_EQ(assertPathDelimiter(ends, 3), 5);
    EXPECT_STREQ(ends, "ab/cd");
    // An empty text becomes "/", the root and not the current directory. Callers that mean the
    // current directory have to handle empty text first.
    char empty[4] = "";
    EXPECT_EQ(assertPathDelimiter(empty, 4), 0);
    EXPECT_STREQ(empty, "/");
}

TEST_F(PathsTest, LogPathAndNamesPlacedOnIt)
{
    EXPECT_EQ(SetFecLogPath(std::string(129, 'p').c_str()), 26);
    EXPECT_EQ(SetFecLogPath("/var/log/fec"), 0);
    EXPECT_STREQ(GetFecLogPath(), "/var/log/fec/");
    // The refused path must leave the earlier one in force, which the next line checks.
    EXPECT_EQ(SetFecLogPath(std::string(129, 'p').c_str()), 26);
    EXPECT_STREQ(GetFecLogPath(), "/var/log/fec/");

    char name[64] = "fec.log";
    // 13 is the length of "/var/log/fec/", not of the finished name. The call with a null name
    // below returns it too.
    EXPECT_EQ(applyFecLogPath(name, sizeof name), 13);
    EXPECT_STREQ(name, "/var/log/fec/fec.log");
    for (const char* absolute : {"/abs/x.log", "./x.log", "D:x.log"}) {
        std::snprintf(name, sizeof name, "%s", absolute);
        applyFecLogPath(name, sizeof name);
        EXPECT_STREQ(name, absolute);
    }
    // The full name needs 20 characters and a terminator, more than these 12 bytes.
    char small[12] = "fec.log";
    applyFecLogPath(small, sizeof small);
    EXPECT_STREQ(small, "fec.log"); // does not fit: unchanged
    EXPECT_EQ(applyFecLogPath(nullptr, 0), 13);

    // An empty path is accepted and stands for "./", as the resulting name shows.
    EXPECT_EQ(SetFecLogPath(""), 0);
    std::snprintf(name, sizeof name, "fec.log");
    applyFecLogPath(name, sizeof name);
    EXPECT_STREQ(name, "./fec.log");
}

TEST_F(PathsTest, WholeFilesAndTheirBackups)
{
    ASSERT_EQ(SetFecLogPath(dir().c_str()), 0);
    EXPECT_EQ(writeFecLogFile(nullptr, "x", 1), 42);
    EXPECT_EQ(writeFecLogFile("fec.log", "x", 0), 23);
    ASSERT_EQ(writeFecLogFile("fec.log", "first contents\n", 15), 0);
    // The second write moves the first contents to fec.bak, so one older generation can be read
    // back.
    ASSERT_EQ(writeFecLogFile("fec.log", "second\n", 7), 0);
    EXPECT_EQ(readFile(path("fec.bak")), "first contents\n");
    EXPECT_EQ(readFile(path("fec.log")), "second\n");

    // A short new log reads as the end of its backup followed by itself.
    char buffer[16];
    // The 16 bytes hold 15 characters and the terminator. The log's 7 come last, and the 8 left
    // over are filled from the end of the backup, "ontents\n".
    ASSERT_EQ(readFecLogFile("fec.log", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "ontents\nsecond\n");
    char big[64];
    ASSERT_EQ(readFecLogFile("fec.log", big, sizeof big), 0);
    EXPECT_STREQ(big, "first contents\nsecond\n");
    EXPECT_EQ(readFecLogFile("fec.log", big, 1), 23);
    EXPECT_EQ(readFecLogFile(nullptr, big, 10), 42);
    EXPECT_EQ(readFecLogFile("none.log", big, 10), 42);

    ASSERT_EQ(writeFecFile("data.bin", "abcdef", 6), 0);
    // The length goes in as the capacity and comes back as the number of bytes read, so the 6-byte
    // file is cut to 4. The data is compared by length because binary contents have no terminator
    // to rely on.
    int length = 4;
    ASSERT_EQ(readFecFile("data.bin", buffer, &length), 0);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(readFecFile("missing.bin", buffer, &length), 42);
    EXPECT_EQ(readFecFile("data.bin", buffer, nullptr), 20);
    writeFile(path("empty.bin"), "");
    // Set again because the calls above may have changed it.
    length = 4;
    EXPECT_EQ(readFecFile("empty.bin", buffer, &length), 21);
    EXPECT_EQ(writeFecFile("/nonexistent-dir/x.bin", "a", 1), 21);
    EXPECT_EQ(file_exists(path("data.bin").c_str()), 1);
    EXPECT_EQ(file_exists(path("nothing").c_str()), 0);

    // A path longer than 127 characters would be cut into another file's
    // name: refused, and nothing is written.
    const std::string longName(130, 'n');
    // The name that cutting to 127 characters would produce. The check at the end shows that no
    // such file was created by accident.
    const std::string cut = (dir() + "/" + longName).substr(0, 127);
    EXPECT_EQ(writeFecFile(longName.c_str(), "a", 1), 20);
    EXPECT_EQ(writeFecLogFile(longName.c_str(), "a", 1), 20);
    EXPECT_EQ(readFecFile(longName.c_str(), buffer, &length), 20);
    EXPECT_EQ(file_exists(cut.c_str()), 0);
}

TEST_F(PathsTest, CheckedFilesAreOpenedThroughNoLink)
{
    char real[PATH_MAX];
    // The fixture's directory may itself lie behind a link, and the checked functions would then
    // refuse even the plain files. Resolving it first leaves only the links made below.
    ASSERT_NE(realpath(dir().c_str(), real), nullptr);
    const std::string base = real;
    writeFile(base + "/plain.log", "plain\n");
    ASSERT_EQ(mkdir((base + "/sub").c_str(), 0777), 0);
    writeFile(base + "/sub/deep.log", "deep\n");
    ASSERT_EQ(symlink((base + "/plain.log").c_str(), (base + "/link.log").c_str()), 0);
    ASSERT_EQ(symlink((base + "/sub").c_str(), (base + "/linkdir").c_str()), 0);

    char buffer[64];
    int length = sizeof buffer;
    int32_t modified = 0;
    ASSERT_EQ(readCheckedLogFile((base + "/plain.log").c_str(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "plain\n");
    ASSERT_EQ(readCheckedFile((base + "/sub/deep.log").c_str(), buffer, &length), 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "deep\n");
    EXPECT_EQ(checkedFileLength((base + "/plain.log").c_str(), &modified), 6);
    EXPECT_GT(modified, 0);
    int32_t stamp = 0;
    // The variant with a time stamp also reports the modification time, and it answers 21 where
    // the one without gives 42, as the loop below shows.
    ASSERT_EQ(readCheckedLogFile((base + "/sub/deep.log").c_str(), buffer, sizeof buffer, &stamp), 0);
    EXPECT_STREQ(buffer, "deep\n");
    EXPECT_GT(stamp, 0);
    // A link, as the last step or on the way, and a directory read as missing,
    // whichever way the path is opened.
    for (const std::string& name : {base + "/link.log", base + "/linkdir/deep.log", base + "/sub"}) {
        SCOPED_TRACE(name);
        length = sizeof buffer;
        EXPECT_EQ(readCheckedLogFile(name.c_str(), buffer, sizeof buffer), 42);
        EXPECT_EQ(readCheckedLogFile(name.c_str(), buffer, sizeof buffer, &stamp), 21);
        EXPECT_EQ(readCheckedFile(name.c_str(), buffer, &length), 42);
        // The result is a length or a negated code, so 21 comes back as -21 and cannot be mistaken
        // for a file of 21 bytes.
        EXPECT_EQ(checkedFileLength(name.c_str(), nullptr), -21);
        // A directory can be opened with O_RDONLY, so a descriptor for base/sub would be no error
        // at this level. The readers are the ones that have to refuse it.
        if (name != base + "/sub") {
            EXPECT_EQ(kosp::detail::openStepByStep(name.c_str(), O_RDONLY), -1);
        }
    }
    const int walked = kosp::detail::openStepByStep((base + "/sub/deep.log").c_str(), O_RDONLY);
    EXPECT_GE(walked, 0);
    // The descriptor belongs to the caller.
    close(walked);
    // Only absolute paths: a relative one would be taken from wherever the
    // process happens to be.
    EXPECT_EQ(readCheckedLogFile("plain.log", buffer, sizeof buffer), 20);
    // For a base of /t/x this gives /t/x/../x/plain.log. The file exists, so the refusal comes
    // from the ".." step and not from a missing name.
    const std::string parent = base + "/../" + base.substr(base.rfind('/') + 1) + "/plain.log";
    EXPECT_EQ(openWithoutLinks(parent.c_str(), O_RDONLY), -1);
    EXPECT_EQ(kosp::detail::openStepByStep(parent.c_str(), O_RDONLY), -1);
    EXPECT_EQ(openWithoutLinks("/", O_RDONLY), -1);
}

TEST_F(PathsTest, NothingIsReadWithSystemLoggingOff)
{
    writeFile(path("fec.log"), "line\n");
    ASSERT_EQ(SetFecLogPath(dir().c_str()), 0);
    SetSystemLogging(0);
    char buffer[32] = "untouched";
    // The file exists and has contents, yet 0 comes back with the buffer unchanged. A return of 0
    // therefore does not prove that the buffer was filled.
    EXPECT_EQ(readFecLogFile("fec.log", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(PathsTest, DatabaseFileNames)
{
    ASSERT_EQ(SetFecHome(dir().c_str()), 0);
    const std::string home = dir() + "/";
    char buffer[256];
    EXPECT_EQ(fixDbFileName(nullptr, "EQM", "x.csv", 0), 20);
    EXPECT_EQ(fixDbFileName(buffer, "EQM", nullptr, 0), 20);
    ASSERT_EQ(fixDbFileName(buffer, nullptr, "exports.csv", 0), 0);
    EXPECT_EQ(std::string(buffer), home + "exports.csv");
    // The module name is cut to 6 characters, TSTEQMX to TSTEQM, and the call creates that
    // directory, as the stat below confirms.
    ASSERT_EQ(fixDbFileName(buffer, "TSTEQMX", "hist.csv", 0), 0);
    EXPECT_EQ(std::string(buffer), home + "TSTEQM/hist.csv");
    struct stat st{};
    EXPECT_EQ(stat((home + "TSTEQM").c_str(), &st), 0);

    ASSERT_EQ(mkdir((home + "ALM").c_str(), 0777), 0);
    writeFile(home + "ALM/almwatmf.csv", "old");
    // With 1 as the last argument the name is placed in the module's cache directory. The
    // almwatmf.csv lying in the module directory must be gone afterwards.
    ASSERT_EQ(fixDbFileName(buffer, "ALM", "almwatchmf.csv", 1), 0);
    EXPECT_EQ(std::string(buffer), home + "ALM/cache/almwatchmf.csv");
    EXPECT_FALSE(fileExists(home + "ALM/almwatmf.csv"));
}

TEST_F(PathsTest, SelfTestFiles)
{
    ASSERT_EQ(SetFecHome(dir().c_str()), 0);
    char buffer[64];
    // No file is not an error: the result is a byte count, here 0, and the buffer becomes an empty
    // string.
    EXPECT_EQ(readSelfTest("EQM", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    writeFile(path("selftest.csv"), "home csv");
    writeFile(path("EQM/selftest.xml"), "module xml");
    EXPECT_EQ(readSelfTest("EQM", buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "module xml");
    EXPECT_EQ(readSelfTest(nullptr, buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer, 8), "home csv");
    std::remove(path("selftest.csv").c_str());
    writeFile(path("selftest.xml"), "home xml");
    // The home directory still holds selftest.xml, so the 0 below comes from this switch.
    ignoreCommonDbFiles = 1;
    EXPECT_EQ(readSelfTest(nullptr, buffer, sizeof buffer), 0);
}

TEST_F(PathsTest, MakeDirectoryPathKeepsExistingModes)
{
    const std::string existing = path("keep");
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    // Returns 1 for success and 0 for failure, unlike the functions here that return 0 when all
    // went well. Missing levels are created, but the mode 0700 of the existing one must not be
    // widened.
    EXPECT_EQ(makeDirectoryPath((existing + "/a/b").c_str(), 1), 1);
    struct stat st{};
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((existing + "/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A plain file in the way cannot become a directory, so the whole path fails.
    writeFile(path("plain"), "x");
    EXPECT_EQ(makeDirectoryPath((path("plain") + "/sub").c_str(), 0), 0);
}

TEST_F(PathsTest, CsvGetLineDropsTheRestOfALongLine)
{
    writeFile(path("lines.csv"), "0123456789abc\nnext\nlast");
    FILE* f = std::fopen(path("lines.csv").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[8];
    // Seven characters and the terminator fill the buffer, and the remaining "789abc\n" is thrown
    // away. A plain fgets would hand it out as the next line and shift the records that follow.
    ASSERT_NE(csvGetLine(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "0123456");
    ASSERT_NE(csvGetLine(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "next\n");
    ASSERT_NE(csvGetLine(line, sizeof line, f), nullptr);
    // The last line has no newline and is still delivered; only the call after it returns null.
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(csvGetLine(line, sizeof line, f), nullptr);
    std::fclose(f);
}

} // namespace
