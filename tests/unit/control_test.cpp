/*
 * Checks how the control string changes as a control file is written, emptied, removed or replaced
 * by a directory. The fixture points an environment variable at a path in a private directory; a
 * test writes that path, calls read_control_file() and then looks at the global control_string,
 * directly or through control_has(). Because the string outlives a test, SetUp() puts it back to
 * "0" first. A parameterized table covers single reads, and separate tests cover sequences in
 * which an earlier read matters.
 */
#include "control.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

namespace {

class ControlFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = scratch.path("go");
        setenv("HEADLESS_PLAYER_CONTROL_FILE", path.c_str(), 1);
        std::strcpy(control_string, "0");
    }
    Scratch scratch;
    std::string path;
};

TEST_F(ControlFile, StartsInOnceModeAndStaysThereWithoutAFile)
{
    EXPECT_STREQ(control_string, "0");
    read_control_file();
    read_control_file();
    EXPECT_STREQ(control_string, "0");
    EXPECT_TRUE(control_has('0'));
    EXPECT_FALSE(control_has('1'));
    EXPECT_FALSE(control_has('2'));
}

struct Case {
    const char *name;
    std::string content;
    std::string expected; // the control string after one read, starting from "0"
    bool once, loop, stop;
};

// Names the case in a failure report; otherwise GoogleTest would dump the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

class ControlFileTable : public ControlFile, public ::testing::WithParamInterface<Case> {};

TEST_P(ControlFileTable, FirstLineDecidesTheMode)
{
    const Case &c = GetParam();
    write_atomically(path, c.content);
    read_control_file();
    EXPECT_EQ(std::string(control_string), c.expected);
    EXPECT_EQ(control_has('0'), c.once);
    EXPECT_EQ(control_has('1'), c.loop);
    EXPECT_EQ(control_has('2'), c.stop);
}

// The '1' is character 128. The read keeps 127 characters, so the mode is lost and the line counts
// as having none.
const std::string long_line = std::string(127, 'x') + "1\n";

// In the table, 126 x's and a '2' make exactly 127 characters, so the mode stays and the line end
// is dropped. The NUL case gives its length, 4, because a plain literal would end at the NUL; its
// literal is split so that \0 and 1 do not merge into one octal escape.
INSTANTIATE_TEST_SUITE_P(
    Lines, ControlFileTable,
    ::testing::Values(
        Case{"Once", "0\n", "0\n", true, false, false}, Case{"Loop", "1\n", "1\n", false, true, false},
        Case{"Stop", "2\n", "2\n", false, false, true}, Case{"NoLineEnd", "1", "1", false, true, false},
        Case{"EmptyFileKeepsValue", "", "0", true, false, false},
        Case{"OnlyALineEnd", "\n", "\n", false, false, false},
        Case{"NoModeCharacter", "play\n", "play\n", false, false, false},
        Case{"LoopAmongOtherText", "mode=1 please\n", "mode=1 please\n", false, true, false},
        Case{"OnlyTheFirstLineCounts", "0\n1\n", "0\n", true, false, false},
        Case{"StopWithLoop", "12\n", "12\n", false, true, true},
        Case{"AllThree", "012\n", "012\n", true, true, true},
        Case{"CrLf", "1\r\n", "1\r\n", false, true, false},
        Case{"ModeBeyond127CharactersIsCut", long_line, std::string(127, 'x'), false, false, false},
        Case{"ModeAt127thCharacter", std::string(126, 'x') + "2" + "\n", std::string(126, 'x') + "2", false,
             false, true},
        Case{"TextAfterNulIsIgnored",
             std::string("x\0"
                         "1\n",
                         4),
             "x", false, false, false}),
    [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

TEST_F(ControlFile, KeepsTheLastLineAfterTheFileIsGone)
{
    write_atomically(path, "1\n");
    read_control_file();
    std::remove(path.c_str());
    read_control_file();
    EXPECT_TRUE(control_has('1'));

    write_atomically(path, "");
    read_control_file();
    EXPECT_STREQ(control_string, "1\n");

    write_atomically(path, "2");
    read_control_file();
    EXPECT_STREQ(control_string, "2");
}

TEST_F(ControlFile, ALongerLineReplacesAShorterOneWhole)
{
    // Eight characters, then two: if the tail of the first line stayed visible, its '1' would
    // still be found.
    write_atomically(path, "0000001\n");
    read_control_file();
    write_atomically(path, "2\n");
    read_control_file();
    EXPECT_STREQ(control_string, "2\n");
    EXPECT_FALSE(control_has('1'));
}

// A control file that is there but cannot be read changes nothing, and is said once until the
// reason changes: again after a good read, never for a file that is simply not there.
TEST_F(ControlFile, ADirectoryInPlaceOfTheFileChangesNothingAndIsSaidOnce)
{
    const std::string said = "Cannot read the control file " + path + ": Is a directory\n";
    write_atomically(path, "1\n");
    read_control_file();
    std::remove(path.c_str());
    ::testing::internal::CaptureStderr();
    read_control_file(); // not there: nothing to say
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    read_control_file();
    read_control_file();
    EXPECT_STREQ(control_string, "1\n");
    // The directory has to go first, since a file cannot be renamed over it. The good read that
    // follows re-arms the report, which is why the text is expected twice from three reads of a
    // directory.
    rmdir(path.c_str());
    write_atomically(path, "2\n");
    read_control_file();
    std::remove(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    read_control_file();
    rmdir(path.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), said + said);
    EXPECT_STREQ(control_string, "2\n");
}

} // namespace
