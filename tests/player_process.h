// One real player process per test, with a control file of its own in a private directory.
#pragma once

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <string>

inline const std::string fixtures = FIXTURE_DIR;

inline std::string clip(const std::string &name)
{
    return fixtures + "/" + name;
}

class PlayerProcess : public ::testing::Test {
protected:
    // A non-empty wrapper makes run() start the wrapper and skip the emulator; the env entry
    // replaces an inherited value of the same name.
    Launch launch_on(const std::string &media)
    {
        Launch launch;
        launch.program = PLAYER;
        launch.args = {media};
        launch.wrapper = player_wrapper();
        launch.env["HEADLESS_PLAYER_CONTROL_FILE"] = control;
        return launch;
    }
    void control_with(const std::string &line) { write_atomically(control, line); }
    Scratch scratch;
    // Built from scratch, so it must stay declared after it: members are initialised in
    // declaration order.
    const std::string control = scratch.path("go");
};

inline void expect_clean_exit(const Outcome &outcome)
{
    // A time-out also sets status to -1, so both expectations fail together.
    EXPECT_FALSE(outcome.timed_out) << "still running after " << outcome.seconds << " s";
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "");
}
