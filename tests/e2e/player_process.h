// One real player process per test, with a control file of its own in a private directory.
#pragma once

#include "e2e_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

inline const std::string fixtures = FIXTURE_DIR;

inline std::string clip(const std::string &name)
{
    return fixtures + "/" + name;
}

// The run ended by itself with status 0, having printed exactly these texts.
inline void expect_exit(const Outcome &outcome, const std::string &out, const std::string &err)
{
    EXPECT_FALSE(outcome.timed_out) << "still running after " << outcome.seconds << " s";
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, err);
}

inline void expect_clean_exit(const Outcome &outcome)
{
    expect_exit(outcome, "", "");
}

// A run whose picture went to a sink that counts its frames (X, KMS): it ended as expect_exit
// says, its one line on standard output the sink's counts, with at least `frames` of them
// reaching the sink, shown or dropped as late (how many are late is the machine's load).
inline void expect_exit_showing(const Outcome &outcome, unsigned long frames, const std::string &err)
{
    std::smatch counts;
    ASSERT_TRUE(
        std::regex_match(outcome.out, counts, std::regex("Frames shown: ([0-9]+), dropped: ([0-9]+)\\.\n")))
        << outcome.out;
    EXPECT_GE(std::stoul(counts[1].str()) + std::stoul(counts[2].str()), frames) << outcome.out;
    Outcome rest = outcome;
    rest.out.clear();
    expect_exit(rest, "", err);
}

// What the player says of a picture or a sound that goes nowhere, as it does on the suite's own
// plug-ins, which hold no output sink.
inline const std::string no_video_output =
    "No video output: the picture goes nowhere. Install a video sink for this screen "
    "(gstreamer1.0-plugins-bad for KMS, gstreamer1.0-x for X).\n";
inline const std::string no_sound_output = "No sound output: the sound goes nowhere. Install an audio sink "
                                           "(gstreamer1.0-alsa, gstreamer1.0-pulseaudio).\n";

// What the status adds, as a pattern, for a picture or a sound that goes nowhere there.
inline const std::string no_picture_status = "; no picture: no sink installed for KMS or X";
inline const std::string no_sound_status = "; no sound: no sink installed for ALSA or PulseAudio";

// Those lines for a fixture, by the streams it has, once it plays.
inline std::string nowhere_lines(const std::string &media)
{
    const std::string name = std::filesystem::path(media).filename().string();
    const auto has = [&name](std::initializer_list<const char *> names) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    const bool picture = has({"clip.webm", "streamable.webm", "snow.webm", "frames.avi", "thirty.mkv",
                              "cut.mkv", "seen.webm", "seen.mp4"});
    const bool sound =
        has({"tone.ogg", "short.ogg", "five.ogg", "raw.mp3", "thirty.flac", "damaged.flac", "absurd.ogg",
             "one.mp4", "four.mp4", "thirty.mkv", "cut.mkv", "seen.webm", "seen.mp4"});
    return (picture ? no_video_output : "") + (sound ? no_sound_output : "");
}

// A text as a regular expression that matches it alone.
inline std::string as_pattern(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

class PlayerProcess : public ::testing::Test {
protected:
    // A player on `media`, whose content is the fixture `content` (a copy of it, say).
    Launch launch_on(const std::string &media, const std::string &content = "")
    {
        nowhere = nowhere_lines(content.empty() ? media : content);
        Launch launch;
        launch.program = PLAYER;
        launch.args = {media};
        launch.wrapper = player_wrapper();
        launch.env["HEADLESS_PLAYER_CONTROL_FILE"] = control;
        return launch;
    }
    void control_with(const std::string &line) { write_atomically(control, line); }
    // Points the framework at an empty plug-in directory and a fresh registry: no playbin.
    void without_plugins(Launch &launch) const
    {
        const std::string plugins = scratch.path("no-plugins");
        std::filesystem::create_directories(plugins);
        launch.env["GST_PLUGIN_SYSTEM_PATH_1_0"] = plugins;
        launch.env["GST_REGISTRY_1_0"] = scratch.path("registry.bin");
    }
    // For a launch's meanwhile: when looping, a '2' once the second restart has begun.
    std::function<void(pid_t, Clock::time_point)> stop_after_two_restarts(const HoldWatch &watch,
                                                                          bool looping)
    {
        return [this, &watch, looping](pid_t, Clock::time_point) {
            if (looping) {
                ASSERT_TRUE(watch.wait_for_holds(3, slack(60))) << "fewer than two restarts";
                control_with("2\n");
            }
        };
    }
    // Loop mode through two restarts, then a '2': the run ends within 2 s of it, and `working`
    // more where a frame may still be decoding, and each play before it holds for the media's
    // `length` plus 1 to 2 s.
    void expect_loops_until_stopped(const std::string &media, double length, double limit, double working = 0)
    {
        control_with("1\n");
        Launch launch = launch_on(media);
        launch.limit = 2 * limit;
        const HoldWatch watch(control, Clock::now());
        Clock::time_point stop_written;
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            ASSERT_TRUE(watch.wait_for_holds(3, limit)) << "fewer than two restarts";
            control_with("2\n");
            stop_written = Clock::now();
        };
        const Outcome outcome = run(launch);
        expect_clean_exit(outcome);
        EXPECT_LT(seconds_between(stop_written, outcome.ended), working + slack(2.0));
        const auto holds = watch.holds();
        ASSERT_EQ(holds.size(), 3u);
        for (std::size_t i = 0; i + 1 < holds.size(); ++i) {
            EXPECT_GT(holds[i].length(), length + 1 - 0.3) << i;
            EXPECT_LT(holds[i].length(), length + 2 + slack(0.5)) << i;
        }
    }
    // Root reads any file: where the suite runs as root, a test of what the player may not read
    // runs the player as nobody. False where nobody cannot reach the player and `media` (a build
    // under root's home): the test is then skipped.
    bool as_nobody(Launch &launch, const std::string &media) const
    {
        if (geteuid() != 0) {
            return true;
        }
        const std::vector<std::string> nobody = {"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        // A host program: a wrapper of its own keeps the emulator of a cross build away.
        Launch reach;
        reach.wrapper = {"setpriv"};
        reach.wrapper.insert(reach.wrapper.end(), nobody.begin(), nobody.end());
        reach.program = "test";
        reach.args = {"-x", PLAYER, "-a", "-r", media};
        if (run(reach).status != 0) {
            return false;
        }
        chmod(scratch.dir.c_str(), 0755);
        launch.wrapper = {"setpriv"};
        for (const auto &words : {nobody, emulator(), player_wrapper()}) {
            launch.wrapper.insert(launch.wrapper.end(), words.begin(), words.end());
        }
        return true;
    }
    // The run ended by itself with status 0, having printed exactly these texts, after what it
    // says at the start of playback of outputs that go nowhere.
    void expect_exit(const Outcome &outcome, const std::string &out, const std::string &err) const
    {
        ::expect_exit(outcome, out, nowhere + err);
    }
    void expect_clean_exit(const Outcome &outcome) const { expect_exit(outcome, "", ""); }
    Scratch scratch;
    const std::string control = scratch.path("go");
    std::string nowhere; // the lines of outputs that go nowhere, for the latest launch_on
};
