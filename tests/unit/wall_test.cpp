// The wall's settings as the environment gives them, and when its plays start.
#include "wall.h"

#include <gio/gio.h>
#include <gst/net/net.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace {

void set_or_unset(const char *name, const char *value)
{
    if (value != nullptr) {
        g_setenv(name, value, TRUE);
    } else {
        g_unsetenv(name);
    }
}

std::string said; // what the player printed on its error stream

void keep_said(const gchar *text)
{
    said += text;
}

TEST(WallSettings, MakeALeaderAFollowerOrNoWallAtAll)
{
    struct {
        const char *leader;
        const char *followers;
        const char *port;
        const char *status; // what the status line adds; empty: no wall
    } const cases[] = {
        {nullptr, nullptr, nullptr, ""},
        {"", "", "", ""},
        {nullptr, "10.231.9.0/24", "45637", ", leader of a wall on port 45637"},
        {"10.231.9.1", nullptr, nullptr, ", follower of 10.231.9.1, not in sync: the leader does not answer"},
        {"10.231.9.1", nullptr, "45638", ", follower of 10.231.9.1, not in sync: the leader does not answer"},
        {"10.231.9.1", "10.231.9.0/24", nullptr, ""}, // both: which one was meant?
        {"screen-1.local", nullptr, nullptr, ""},     // a name the unit's rules could not name
        {"::1", nullptr, nullptr, ""},                // the wall is IPv4
        {"10.231.9.1", nullptr, "0", ""},
        {"10.231.9.1", nullptr, "65536", ""},
        {"10.231.9.1", nullptr, "56x", ""},
        // The followers as the unit's rules take them: addresses and prefixes of a LAN.
        {nullptr, " 10.231.9.2  10.231.8.0/24 ", nullptr, ", leader of a wall on port 5637"},
        {nullptr, "10.0.0.0/8", nullptr, ", leader of a wall on port 5637"},
        {nullptr, "10.0.0.0/7", nullptr, ""}, // wider than a LAN
        {nullptr, "0.0.0.0/0", nullptr, ""},  // every address
        {nullptr, "0.0.0.0", nullptr, ""},    // every address
        {nullptr, "10.231.9.2 0.0.0.0/24", nullptr, ""},
        {nullptr, "10.231.9.2/33", nullptr, ""},
        {nullptr, "10.231.9.2/08", nullptr, ""},
        {nullptr, "10.231.9.2\t10.231.9.3", nullptr, ""}, // spaces only, as the generator splits them
        {nullptr, "010.231.9.2", nullptr, ""},
        {nullptr, "10.231.9.2 any", nullptr, ""},
        {nullptr, "   ", nullptr, ""},
        {"0.0.0.0", nullptr, nullptr, ""},
        {"10.231.9.1/24", nullptr, nullptr, ""},
        {" 10.231.9.1", nullptr, nullptr, ""},
    };
    for (const auto &c : cases) {
        set_or_unset("WALL_LEADER", c.leader);
        set_or_unset("WALL_FOLLOWERS", c.followers);
        set_or_unset("WALL_PORT", c.port);
        wall_open();
        const std::string what = std::string(c.leader != nullptr ? c.leader : "-") + " " +
                                 (c.followers != nullptr ? c.followers : "-") + " " +
                                 (c.port != nullptr ? c.port : "-");
        EXPECT_EQ(wall_active(), *c.status != '\0') << what;
        EXPECT_EQ(wall_status_text(), c.status) << what;
        EXPECT_FALSE(wall_hold_over()) << what; // nothing scheduled yet
        wall_close();
        EXPECT_FALSE(wall_active()) << what;
    }
    g_unsetenv("WALL_LEADER");
    g_unsetenv("WALL_FOLLOWERS");
    g_unsetenv("WALL_PORT");
}

// WALL_SWITCH_MARGIN, whole seconds: a file changed now is taken that long from now at the
// earliest, before the next start on its grid. What is no such number is said, and 6 s taken.
TEST(WallSettings, TheSwitchMarginIsASetting)
{
    struct {
        const char *margin;
        gint64 seconds;
        bool said;
    } const cases[] = {
        {nullptr, 6, false}, {"", 6, false},   {"0", 0, false}, {"30", 30, false},
        {"600", 600, false}, {"601", 6, true}, {"-1", 6, true}, {"5s", 6, true},
    };
    g_setenv("WALL_FOLLOWERS", "10.231.9.0/24", TRUE);
    g_setenv("WALL_PORT", "45639", TRUE);
    for (const auto &c : cases) {
        set_or_unset("WALL_SWITCH_MARGIN", c.margin);
        said.clear();
        GPrintFunc before = g_set_printerr_handler(keep_said);
        wall_open();
        g_set_printerr_handler(before);
        const std::string what = c.margin != nullptr ? c.margin : "-";
        ASSERT_TRUE(wall_active()) << what;
        EXPECT_EQ(said.find("WALL_SWITCH_MARGIN") != std::string::npos, c.said) << what << ": " << said;
        // Plays of 1 s (3 s apart): the start is at most 3 s after the margin, or after the least
        // time a restart is given (0.3 s).
        const gint64 to = wall_time_to(wall_switch_start(g_get_real_time() * 1000, GST_SECOND));
        EXPECT_GE(to, c.seconds * GST_SECOND - 100 * GST_MSECOND) << what;
        EXPECT_LE(to, std::max(c.seconds * GST_SECOND, 300 * GST_MSECOND) + 3 * GST_SECOND) << what;
        wall_close();
    }
    g_unsetenv("WALL_FOLLOWERS");
    g_unsetenv("WALL_PORT");
    g_unsetenv("WALL_SWITCH_MARGIN");
}

// A screen leading a wall on `port` (tests run at once: each its own), and a pipeline whose
// plays it schedules.
class WallLeader : public ::testing::Test {
protected:
    static void lead_on(const char *port)
    {
        g_setenv("WALL_FOLLOWERS", "10.231.9.0/24", TRUE);
        g_setenv("WALL_PORT", port, TRUE);
        wall_open();
        ASSERT_TRUE(wall_active());
    }
    void TearDown() override
    {
        gst_object_unref(pipeline);
        wall_close();
        g_unsetenv("WALL_FOLLOWERS");
        g_unsetenv("WALL_PORT");
    }
    GstElement *pipeline = gst_pipeline_new(nullptr);
};

// A play that reaches into new content's start on the wall (a screen that came late began it
// after the start was set) ends in time for that start, as the other screens take the content
// there; without new content, or with content taken at the play's own start, it keeps its end.
TEST_F(WallLeader, APlayReachingIntoNewContentsStartEndsForIt)
{
    lead_on("45640");
    wall_before_restart(pipeline, GST_SECOND); // plays of 1 s, 3 s apart
    const GstClockTime start = gst_element_get_base_time(pipeline);
    const GstClockTime switch_at = start + GST_SECOND;
    const gint64 until = g_get_monotonic_time() + gint64{10} * G_USEC_PER_SEC;
    while (!wall_hold_over(switch_at) && g_get_monotonic_time() < until) {
        g_usleep(5000);
    }
    const gint64 left = wall_time_to(switch_at);
    ASSERT_TRUE(wall_hold_over(switch_at));
    EXPECT_LE(left, 800 * GST_MSECOND) << "ended too early";
    EXPECT_GT(left, 0) << "ended too late for the start";
    EXPECT_FALSE(wall_hold_over()) << "the play's own end is 2 s later";
    EXPECT_FALSE(wall_hold_over(start));
}

// A restart made late, within the least time a restart is given before a start, is given the
// start after: more than a play away, and its hold waits for it rather than taking the clock
// for one set back.
TEST_F(WallLeader, ARestartMadeLateWaitsForTheStartAfter)
{
    lead_on("45641");
    const gint64 until = g_get_monotonic_time() + gint64{10} * G_USEC_PER_SEC;
    gint64 ahead = 0;
    while (g_get_monotonic_time() < until) {
        wall_before_restart(pipeline, GST_SECOND); // plays of 1 s, 3 s apart
        ahead = wall_time_to(gst_element_get_base_time(pipeline));
        if (ahead > 3 * GST_SECOND) {
            break;
        }
        g_usleep(10000);
    }
    ASSERT_GT(ahead, 3 * GST_SECOND) << "no restart came within 0.3 s of a start";
    EXPECT_FALSE(wall_hold_over());
}

// The generator's digest of the settings it made the unit's network rules from, against those
// the player runs with: where they differ, the status says to reload, and a follower's names
// that cause rather than its leader.
TEST(WallSettings, RulesMadeFromOtherSettingsAreSaid)
{
    gchar *follower =
        g_compute_checksum_for_string(G_CHECKSUM_SHA256, "WALL_LEADER=10.231.9.1\nWALL_FOLLOWERS=\n", -1);
    const std::string stale = ", network rules of other settings: run systemctl daemon-reload";
    struct {
        const char *leader;
        const char *made_from; // nullptr: not run by the system unit
        std::string status;
    } const cases[] = {
        {"10.231.9.1", nullptr, ", follower of 10.231.9.1, not in sync: the leader does not answer"},
        {"10.231.9.1", follower, ", follower of 10.231.9.1, not in sync: the leader does not answer"},
        {"10.231.9.1", "", ", follower of 10.231.9.1, not in sync" + stale},
        {"10.231.9.2", follower, ", follower of 10.231.9.2, not in sync" + stale},
        {nullptr, "", ""},
        {nullptr, follower, stale}, // the setting gone, the rules still open
    };
    for (const auto &c : cases) {
        set_or_unset("WALL_LEADER", c.leader);
        set_or_unset("HEADLESS_PLAYER_WALL_SETTINGS", c.made_from);
        wall_open();
        EXPECT_EQ(wall_status_text(), c.status)
            << (c.leader != nullptr ? c.leader : "-") << " " << (c.made_from != nullptr ? c.made_from : "-");
        wall_close();
    }
    g_unsetenv("WALL_LEADER");
    g_unsetenv("HEADLESS_PLAYER_WALL_SETTINGS");
    g_free(follower);
}

TEST(WallSchedule, PlaysStartAtMultiplesOfTheHold)
{
    // The hold: the media's whole seconds plus 2 s, as the player's hold counts it.
    struct {
        gint64 length;
        gint64 period;
    } const periods[] = {
        {-1, -1},
        {0, 2 * GST_SECOND},
        {5 * GST_SECOND, 7 * GST_SECOND},
        {10 * GST_SECOND + 900 * GST_MSECOND, 12 * GST_SECOND},
        {3600 * GST_SECOND, 3602 * GST_SECOND},
    };
    for (const auto &p : periods) {
        EXPECT_EQ(wall_period(p.length), p.period) << p.length;
    }
    const gint64 period = 7 * GST_SECOND;
    struct {
        GstClockTime after;
        GstClockTime start;
    } const starts[] = {
        {0, 0},
        {1, 7 * GST_SECOND},
        {7 * GST_SECOND, 7 * GST_SECOND},
        {7 * GST_SECOND + 1, 14 * GST_SECOND},
        // A clock far from its zero, as a machine up for years counts it.
        {1798183289000000001ULL, 1798183296000000000ULL},
    };
    for (const auto &s : starts) {
        EXPECT_EQ(wall_next_start(s.after, period), s.start) << s.after;
    }
}

TEST(WallSchedule, NewContentIsTakenAtOneStartWhenEachScreenSawIt)
{
    // Plays of 7 s, new ones of 5 s; the file changed at the wall's 101 s on every screen (their
    // times of day agree), the margin 5 s: the restart at 112 s switches, the first new play
    // starts at 115 s.
    constexpr gint64 s = GST_SECOND;
    constexpr gint64 ms = GST_MSECOND;
    struct {
        gint64 seen;        // the wall's time a screen has tried the file by
        gint64 file_age;    // its time of day less the file's then
        gint64 period;      // the current plays'
        GstClockTime start; // the wall's start of the first new play
    } const cases[] = {
        // Seen at moments apart, as copies come, at restarts before the switch or at it.
        {101 * s + 500 * ms, 500 * ms, 7 * s, 115 * s},
        {104 * s + 500 * ms, 3 * s + 500 * ms, 7 * s, 115 * s},
        {111 * s + 300 * ms, 10 * s + 300 * ms, 7 * s, 115 * s},
        // Too late for that restart: the next one it makes.
        {111 * s + 800 * ms, 10 * s + 800 * ms, 7 * s, 120 * s},
        // A time kept from an old file: the next restart this screen makes, whenever it saw it.
        {102 * s, 86400 * s, 7 * s, 105 * s},
        {106 * s, 86400 * s, 7 * s, 115 * s},
        // A time ahead (the copies set to change together later): then, however early seen.
        {102 * s, -60 * s, 7 * s, 170 * s},
        {102 * s, -WALL_SWITCH_AHEAD_MOST, 7 * s, 710 * s},
        // Further ahead than a plan: a wrong clock, the next restart.
        {102 * s, -WALL_SWITCH_AHEAD_MOST - 1, 7 * s, 105 * s},
        // A wall's clock younger than the file's age: no time before its zero.
        {3 * s, 20 * s, 7 * s, 10 * s},
        // No current plays to restart (their length unknown): the new grid alone.
        {101 * s + 500 * ms, 500 * ms, -1, 110 * s},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(wall_switch_start_at(static_cast<GstClockTime>(c.seen), c.file_age, 5 * s, c.period, 5 * s),
                  c.start)
            << "seen at " << c.seen << ", " << c.file_age << " old";
    }
}

// A leader on the loopback that answers each clock request with its monotonic time moved by
// `ahead` nanoseconds: a leader at 0, a host answering in its name at anything else.
struct Answerer {
    GSocket *socket = nullptr;
    GThread *thread = nullptr;
    std::atomic<gint64> ahead{0};
    std::atomic<bool> stop{false};
};

gpointer answer_requests(gpointer data)
{
    auto *answerer = static_cast<Answerer *>(data);
    while (!answerer->stop) {
        if (!g_socket_condition_timed_wait(answerer->socket, G_IO_IN, 50000, nullptr, nullptr)) {
            continue;
        }
        GSocketAddress *from = nullptr;
        GstNetTimePacket *packet = gst_net_time_packet_receive(answerer->socket, &from, nullptr);
        if (packet != nullptr) {
            packet->remote_time = static_cast<GstClockTime>(g_get_monotonic_time() * 1000 + answerer->ahead);
            gst_net_time_packet_send(packet, answerer->socket, from, nullptr);
            gst_net_time_packet_free(packet);
        }
        if (from != nullptr) {
            g_object_unref(from);
        }
    }
    return nullptr;
}

// The follower's status once it has looked for `seconds` more, as the bus loop looks.
std::string looked_for(double seconds)
{
    const gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (g_get_monotonic_time() < until) {
        wall_hold_over();
        g_usleep(20000);
    }
    return wall_status_text();
}

// The offset from the status text's "its clock +0.4 ms off", in milliseconds.
double offset_in(const std::string &status)
{
    const auto at = status.find("its clock ");
    return at == std::string::npos ? 1e9 : std::stod(status.substr(at + 10));
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(WallClock, AnswersThatDisagreeAreNotFollowedTillTheyAreAllThereIs)
{
    Answerer answerer;
    answerer.socket =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    GSocketAddress *here = g_inet_socket_address_new_from_string("127.0.0.1", 0);
    ASSERT_TRUE(g_socket_bind(answerer.socket, here, TRUE, nullptr));
    g_object_unref(here);
    GSocketAddress *bound = g_socket_get_local_address(answerer.socket, nullptr);
    const std::string port = std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)));
    g_object_unref(bound);
    answerer.thread = g_thread_new("answerer", answer_requests, &answerer);
    GPrintFunc before = g_set_printerr_handler(keep_said);
    g_setenv("WALL_LEADER", "127.0.0.1", TRUE);
    g_setenv("WALL_PORT", port.c_str(), TRUE);
    wall_open();

    // The leader at its time of day: followed.
    std::string status = looked_for(1.5);
    EXPECT_NE(status.find("in sync"), std::string::npos) << status;
    EXPECT_LT(std::abs(offset_in(status)), 5.0) << status;
    // Answers 500 ms ahead in its name: not followed, said once.
    answerer.ahead = 500 * static_cast<gint64>(GST_MSECOND);
    status = looked_for(5);
    EXPECT_LT(std::abs(offset_in(status)), 5.0) << status;
    // Said once, with what it measured: 500 ms less the half round trip it allows for.
    EXPECT_EQ(count_of(said, "from the wall's clock: they are not followed"), 1U) << said;
    const auto disagreed = said.find(" are +");
    ASSERT_NE(disagreed, std::string::npos) << said;
    EXPECT_LT(std::abs(std::stod(said.substr(disagreed + 6)) - 500), 5.0) << said;
    EXPECT_EQ(count_of(said, "this screen follows it"), 0U) << said;
    // Nothing else for ten seconds: the leader's time has changed, and it is followed.
    status = looked_for(7);
    EXPECT_LT(std::abs(offset_in(status) + 500), 5.0) << status;
    EXPECT_EQ(count_of(said, "this screen follows it"), 1U) << said;
    EXPECT_EQ(count_of(said, "not followed"), 1U) << said;

    wall_close();
    g_set_printerr_handler(before);
    answerer.stop = true;
    g_thread_join(answerer.thread);
    g_object_unref(answerer.socket);
    g_unsetenv("WALL_LEADER");
    g_unsetenv("WALL_PORT");
}

} // namespace
