// The wall's settings as the environment gives them, and when its plays start.
#include "wall.h"

#include <gtest/gtest.h>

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
        // The time of day in nanoseconds, as the wall's clock counts it.
        {1798183289000000001ULL, 1798183296000000000ULL},
    };
    for (const auto &s : starts) {
        EXPECT_EQ(wall_next_start(s.after, period), s.start) << s.after;
    }
}

} // namespace
