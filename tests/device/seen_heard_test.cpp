// Seen and heard: the real player on a real X server (Xvfb) and a real sound server (PulseAudio
// with a null sink), each started by the test for itself. A screenshot of the X root must show
// the clip's solid green where the window is; a recording of the null sink's monitor must hold
// the clip's 1000 Hz tone for the clip's 3 s.
#include "player_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double CLIP_SECONDS = 3.0;
constexpr double TONE_HERTZ = 1000.0;
constexpr int RATE = 44100;

struct Colour {
    int red = -1;
    int green = -1;
    int blue = -1;
    bool is_green() const { return green > 200 && red < 60 && blue < 60; }
    bool is_black() const { return green < 30 && red < 30 && blue < 30; }
};

std::ostream &operator<<(std::ostream &out, const Colour &colour)
{
    return out << "rgb(" << colour.red << "," << colour.green << "," << colour.blue << ")";
}

// One stretch of sound in a recording.
struct Sound {
    double start = 0;  // seconds into the recording
    double length = 0; // seconds
    double hertz = 0;  // from its zero crossings
};

// The stretches of a 16-bit mono WAV file louder than a tenth of full scale, in 10 ms windows;
// gaps under 50 ms are bridged, and stretches under 100 ms left out.
std::vector<Sound> sounds_in(const std::string &wav)
{
    const std::string bytes = slurp(wav);
    const auto data = bytes.find("data");
    std::vector<std::int16_t> samples;
    if (data != std::string::npos && data + 8 <= bytes.size()) {
        for (std::size_t at = data + 8; at + 1 < bytes.size(); at += 2) {
            const auto low = static_cast<unsigned char>(bytes[at]);
            const auto high = static_cast<unsigned char>(bytes[at + 1]);
            samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8))));
        }
    }
    constexpr std::size_t window = RATE / 100;
    std::vector<bool> loud;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i) {
            sum += static_cast<double>(samples[i]) * samples[i];
        }
        loud.push_back(std::sqrt(sum / window) > 3277);
    }
    std::vector<Sound> sounds;
    for (std::size_t w = 0; w < loud.size();) {
        if (!loud[w]) {
            ++w;
            continue;
        }
        std::size_t end = w;
        for (std::size_t quiet = 0; end < loud.size() && quiet <= 5; ++end) {
            quiet = loud[end] ? 0 : quiet + 1;
        }
        while (end > w && !loud[end - 1]) {
            --end;
        }
        // The pitch is the median of its 100 ms pieces, so that a dropout of a few milliseconds
        // on a loaded machine does not pull it.
        constexpr std::size_t piece = 10 * window;
        std::vector<double> pitches;
        for (std::size_t at = w * window; at + piece <= end * window; at += piece) {
            long crossings = 0;
            for (std::size_t i = at + 1; i < at + piece; ++i) {
                crossings += (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
            }
            pitches.push_back(static_cast<double>(crossings) / 2 / (static_cast<double>(piece) / RATE));
        }
        const double length = static_cast<double>((end - w) * window) / RATE;
        if (length >= 0.1 && !pitches.empty()) {
            const auto middle = pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2);
            std::nth_element(pitches.begin(), middle, pitches.end());
            sounds.push_back(Sound{static_cast<double>(w * window) / RATE, length, *middle});
        }
        w = end;
    }
    return sounds;
}

// A desktop of the test's own: an X server and a sound server with a null sink, in private
// directories; the machine's own servers are never touched.
class Desktop : public PlayerProcess {
protected:
    void SetUp() override
    {
        // A display number of this test's own (servers in parallel tests could otherwise race
        // for the first free one); the next one when that is taken.
        for (int attempt = 0; attempt < 5 && display.empty(); ++attempt) {
            start_x_server(":" + std::to_string(100 + (getpid() + 997 * attempt) % 800));
        }
        ASSERT_FALSE(display.empty()) << slurp(scratch.path("xvfb.log"));

        const std::string runtime = scratch.path("runtime");
        const std::string home = scratch.path("home");
        mkdir(runtime.c_str(), 0700);
        mkdir(home.c_str(), 0700);
        const std::string socket = scratch.path("pulse.sock");
        Launch pulse;
        pulse.program = "pulseaudio";
        pulse.args = {"-n",
                      "--daemonize=no",
                      "--exit-idle-time=-1",
                      "--use-pid-file=no",
                      "--log-target=stderr",
                      "-L",
                      "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                      "-L",
                      "module-null-sink sink_name=heard"};
        pulse.env = {
            {"XDG_RUNTIME_DIR", runtime}, {"HOME", home}, {"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}};
        pulseaudio = start_beside(pulse, scratch.path("pulseaudio.log"));
        for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(access(socket.c_str(), F_OK), 0) << slurp(scratch.path("pulseaudio.log"));
        sound_server = "unix:" + socket;
    }
    // Starts Xvfb on the display, and sets `display` once it is ready for clients.
    void start_x_server(const std::string &wanted)
    {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        Launch x;
        x.program = "Xvfb";
        // Local sockets only; the server removes its own from /tmp/.X11-unix when it ends.
        x.args = {wanted, "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
        const pid_t started = start_beside(x, scratch.path("xvfb.log"), ready[1]);
        close(ready[1]);
        // The number comes in more than one write, the line end last: read up to it, and keep
        // the pipe open for the server's life, since a write to a closed one ends it.
        std::string number;
        pollfd said{ready[0], POLLIN, 0};
        char got = 0;
        while (number.find('\n') == std::string::npos && poll(&said, 1, 20000) > 0 &&
               read(ready[0], &got, 1) == 1) {
            number.push_back(got);
        }
        if (number.find('\n') != std::string::npos) {
            display = ":" + std::to_string(std::atoi(number.c_str()));
            xvfb = started;
            xvfb_ready = ready[0];
        } else {
            stop_beside(started, SIGTERM, 5);
            close(ready[0]);
        }
    }
    void TearDown() override
    {
        if (pulseaudio > 0) {
            stop_beside(pulseaudio, SIGTERM, 10);
        }
        if (xvfb > 0) {
            stop_beside(xvfb, SIGTERM, 10);
            close(xvfb_ready);
        }
    }
    // The player as a desktop session starts it: with the session's display and sound server.
    Launch on_desktop(const std::string &media)
    {
        Launch launch = launch_on(media);
        desktop_environment(launch);
        return launch;
    }
    // Real sinks: nothing goes nowhere, and nothing is said of it.
    void desktop_environment(Launch &launch)
    {
        nowhere.clear();
        with_output_plugins(launch);
        launch.env["DISPLAY"] = display;
        launch.env["PULSE_SERVER"] = sound_server;
        launch.env["WAYLAND_DISPLAY"] = "";
    }
    // The X and sound server sinks beside the suite's plug-ins, in a registry of their own.
    static void with_output_plugins(Launch &launch)
    {
        launch.env["GST_PLUGIN_PATH_1_0"] = OUTPUT_PLUGIN_DIR;
        launch.env["GST_REGISTRY_1_0"] = OUTPUT_REGISTRY;
    }
    // Starts recording what the null sink plays, into a file of its own; stop_recording gives
    // the file.
    void start_recording()
    {
        wav = scratch.path("heard-" + std::to_string(++recordings) + ".wav");
        Launch recorder;
        recorder.program = "gst-launch-1.0";
        recorder.args = {"-q",
                         "-e",
                         "pulsesrc",
                         "server=" + sound_server,
                         "device=heard.monitor",
                         "!",
                         "audio/x-raw,rate=44100,channels=1,format=S16LE",
                         "!",
                         "wavenc",
                         "!",
                         "filesink",
                         "location=" + wav};
        with_output_plugins(recorder);
        recording = start_beside(recorder, scratch.path("recorder.log"));
        // Recording, once the file has more than its header.
        for (int i = 0; i < 200; ++i) {
            struct stat file {};
            if (stat(wav.c_str(), &file) == 0 && file.st_size > 4096) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "not recording: " << slurp(scratch.path("recorder.log"));
    }
    std::string stop_recording()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the sink's last buffers
        stop_beside(recording, SIGINT, 10);
        return wav;
    }
    // The colour of one pixel of the X root, from a screenshot taken now.
    Colour pixel(int x, int y)
    {
        const std::string shot = scratch.path("screen.png");
        Launch import;
        import.program = "import";
        import.args = {"-display", display, "-window", "root", shot};
        const Outcome taken = run(import);
        EXPECT_EQ(taken.status, 0) << taken.err << slurp(scratch.path("xvfb.log"));
        Launch convert;
        convert.program = "convert";
        convert.args = {shot,
                        "-format",
                        "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]",
                        "-crop",
                        "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                        "info:"};
        const Outcome read = run(convert);
        Colour colour;
        std::istringstream(read.out) >> colour.red >> colour.green >> colour.blue;
        return colour;
    }
    // Whether the window is there, at the clip's size (320x240 at the top left): green inside,
    // the black root beside it.
    void expect_seen()
    {
        const Colour inside = pixel(160, 120);
        const Colour beside = pixel(480, 360);
        std::printf("seen: rgb(%d,%d,%d) in the window, rgb(%d,%d,%d) beside it\n", inside.red, inside.green,
                    inside.blue, beside.red, beside.green, beside.blue);
        EXPECT_TRUE(inside.is_green()) << "inside the window: " << inside;
        EXPECT_TRUE(beside.is_black()) << "beside the window: " << beside;
    }
    static void expect_tone(const Sound &sound)
    {
        std::printf("heard: %.2f s of %.1f Hz at %.2f s\n", sound.length, sound.hertz, sound.start);
        EXPECT_NEAR(sound.hertz, TONE_HERTZ, 5.0) << "at " << sound.start << " s";
        EXPECT_NEAR(sound.length, CLIP_SECONDS, 0.3) << "at " << sound.start << " s";
    }
    // Waits until `count` holds have begun and the latest is a second old.
    static void into_hold(const HoldWatch &watch, std::size_t count)
    {
        ASSERT_TRUE(watch.wait_for_holds(count, slack(30)));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    pid_t xvfb = -1;
    int xvfb_ready = -1; // the pipe it said its display number on
    pid_t pulseaudio = -1;
    pid_t recording = -1;
    int recordings = 0;
    std::string wav;
    std::string display;
    std::string sound_server;
};

// A run that showed its picture ends by itself, its one line the video sink's counts: some frames
// shown (how many of them a loaded machine drops is not the point here).
void expect_frames_said(const Outcome &outcome)
{
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    std::smatch said;
    ASSERT_TRUE(
        std::regex_match(outcome.out, said, std::regex("Frames shown: ([0-9]+), dropped: [0-9]+\\.\n")))
        << outcome.out;
    EXPECT_GT(std::stoul(said[1]), 0u);
}

TEST_F(Desktop, PlaysOnceSeenAndHeard)
{
    for (const char *name : {"seen.webm", "seen.mp4"}) {
        SCOPED_TRACE(name);
        control_with("0\n");
        start_recording();
        Launch launch = on_desktop(clip(name));
        const HoldWatch watch(control, Clock::now());
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            into_hold(watch, 1);
            expect_seen();
        };
        const Outcome outcome = run(launch);
        expect_frames_said(outcome);
        const std::vector<Sound> sounds = sounds_in(stop_recording());
        ASSERT_EQ(sounds.size(), 1u) << "one play, one tone";
        expect_tone(sounds[0]);
    }
}

TEST_F(Desktop, LoopsSeenAndHeardAgain)
{
    for (const char *name : {"seen.webm", "seen.mp4"}) {
        SCOPED_TRACE(name);
        control_with("1\n");
        start_recording();
        Launch launch = on_desktop(clip(name));
        const HoldWatch watch(control, Clock::now());
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            into_hold(watch, 2); // after the restart
            expect_seen();
            ASSERT_TRUE(watch.wait_for_holds(3, slack(30)));
            control_with("2\n");
        };
        const Outcome outcome = run(launch);
        expect_frames_said(outcome);
        const std::vector<Sound> sounds = sounds_in(stop_recording());
        ASSERT_GE(sounds.size(), 2u) << "the tone must sound again after the restart";
        expect_tone(sounds[0]);
        expect_tone(sounds[1]);
    }
}

// The checks above must fail when the player is pointed at the framework's fake sinks: nothing
// on the screen, nothing in the recording.
TEST_F(Desktop, FakeSinksAreNeitherSeenNorHeard)
{
    control_with("0\n");
    start_recording();
    Launch launch = on_desktop(clip("seen.webm"));
    launch.env["GST_PLUGIN_FEATURE_RANK"] = "ximagesink:NONE,xvimagesink:NONE,pulsesink:NONE";
    const HoldWatch watch(control, Clock::now());
    Colour inside;
    launch.meanwhile = [&](pid_t, Clock::time_point) {
        into_hold(watch, 1);
        inside = pixel(160, 120);
    };
    const Outcome outcome = run(launch);
    // With its real sinks ranked out nothing plays anywhere, and the player says so.
    expect_exit(outcome, "", no_video_output + no_sound_output);
    EXPECT_FALSE(inside.is_green()) << inside;
    EXPECT_TRUE(sounds_in(stop_recording()).empty());
}

// Sinks installed but nothing for them to reach: the lines say what is missing here, and name
// to install only what is not (the suite's set has no KMS and no ALSA sink).
TEST_F(Desktop, InstalledSinksWithNothingToReachSayWhatIsMissing)
{
    const std::string kms_missing =
        " Install a video sink for this screen (gstreamer1.0-plugins-bad for KMS).\n";
    const std::string no_server =
        "No sound output: the sound goes nowhere. No PulseAudio server found. Install an "
        "audio sink (gstreamer1.0-alsa).\n";
    const struct {
        const char *name;
        const char *display; // empty counts as unset
        std::string said;
    } cases[] = {
        {"DISPLAY empty", "", "DISPLAY is unset."},
        {"no server at DISPLAY", ":65000", "No display found at DISPLAY=:65000."},
    };
    control_with("0\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch = launch_on(clip("seen.webm"));
        nowhere.clear();
        with_output_plugins(launch);
        launch.env["PULSE_SERVER"] = "unix:" + scratch.path("no-sound-server.sock");
        launch.env["WAYLAND_DISPLAY"] = "";
        launch.env["DISPLAY"] = c.display;
        std::string said = "No video output: the picture goes nowhere. " + c.said;
        said += kms_missing;
        said += no_server;
        const Outcome outcome = run(launch);
        expect_exit(outcome, "", said);
    }
}

// The user unit as a desktop's user manager runs it: its command, with MEDIA from the per-user
// configuration file it names, in the session's environment.
TEST_F(Desktop, UserUnitPlaysOnTheSessionsDisplayAndSoundServer)
{
    const std::string unit = slurp(USER_UNIT);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(unit, found, std::regex("\nEnvironmentFile=%E/([^\n]+)\n")));
    const std::string config_home = scratch.path("config");
    const std::string config = config_home + "/" + found[1].str();
    std::filesystem::create_directories(std::filesystem::path(config).parent_path());
    write_atomically(config, "# The file to play\nMEDIA=" + clip("seen.webm") + "\n");
    ASSERT_TRUE(
        std::regex_search(unit, found, std::regex("\nExecStart=/usr/bin/headless-player ([^\n]+)\n")));
    ASSERT_EQ(found[1].str(), "${MEDIA}") << "the one argument is the file";
    std::smatch media;
    const std::string read_back = slurp(config);
    ASSERT_TRUE(std::regex_search(read_back, media, std::regex("\nMEDIA=([^\n]+)\n")));

    control_with("0\n");
    start_recording();
    Launch launch = launch_on(media[1].str());
    desktop_environment(launch);
    launch.env["XDG_CONFIG_HOME"] = config_home;
    const HoldWatch watch(control, Clock::now());
    launch.meanwhile = [&](pid_t, Clock::time_point) {
        into_hold(watch, 1);
        expect_seen();
    };
    expect_frames_said(run(launch));
    const std::vector<Sound> sounds = sounds_in(stop_recording());
    ASSERT_EQ(sounds.size(), 1u);
    expect_tone(sounds[0]);
}

} // namespace
