// The installed player answers to "/.go" only, whatever its environment says.
#include "control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

TEST(ShippedControlFile, IsTheRootDotGoWhateverTheEnvironment)
{
    // Checked before and after setenv, so neither an unset nor a set variable may change the path.
    EXPECT_STREQ(control_file_path(), "/.go");
    setenv("HEADLESS_PLAYER_CONTROL_FILE", "/tmp/elsewhere", 1);
    EXPECT_STREQ(control_file_path(), "/.go");
}

TEST(ShippedControlFile, BinaryNamesNoOtherControlFile)
{
    std::ifstream in(SHIPPED_PLAYER, std::ios::binary);
    // Stops here on failure, because an empty read would let the last check pass.
    ASSERT_TRUE(in) << SHIPPED_PLAYER;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The length 5 keeps the closing NUL, so a longer path starting with "/.go" does not match.
    EXPECT_NE(bytes.find(std::string("/.go\0", 5)), std::string::npos);
    EXPECT_EQ(bytes.find("HEADLESS_PLAYER_CONTROL_FILE"), std::string::npos);
}
