#include "wall.h"

#include <gio/gio.h>
#include <gst/net/net.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace {

// The hold ends this long before the next start: the bus loop takes what the hold left on the
// bus, waits for its silence and restarts, and the restart has its first frame ready in time.
constexpr GstClockTime HOLD_LEAD = 800 * GST_MSECOND;
// The least time a restart is given to have its first frame ready (a flushing seek and the
// preroll); one that comes later than this before a start waits for the one after.
constexpr GstClockTime RESTART_LEAD = 300 * GST_MSECOND;
// A screen that joins a play in progress seeks into it; it is given at least this long, and
// twice as long as its file took to open, to decode up to the frame it joins at.
constexpr GstClockTime JOIN_LEAD = GST_SECOND;
// How long the first start waits for playbin to preroll before it joins anyway.
constexpr GstClockTime PREROLL_PATIENCE = 10 * GST_SECOND;
// An answer that took longer than this to come back is not taken: its time may be off by half
// of it, and one such answer on a busy board was seen to pull the clock a second away. On a LAN
// answers come back within a few milliseconds, ten times a second.
constexpr GstClockTime ROUND_TRIP_LIMIT = 25 * GST_MSECOND;
// A leader that has not answered for this long is away (the clock asks ten times a second).
constexpr gint64 AWAY_AFTER = gint64{3} * G_USEC_PER_SEC;
// The wall's state is looked at no more often than this (microseconds).
constexpr gint64 LOOK_EVERY = 100 * G_TIME_SPAN_MILLISECOND;
// The follower asks its leader this often (microseconds).
constexpr gint64 ASK_EVERY = 100 * G_TIME_SPAN_MILLISECOND;
// The follower's clock is fitted to this many of the latest answers taken, once it has the least.
constexpr std::size_t FIT_ANSWERS = 32;
constexpr std::size_t FIT_LEAST = 4;
// An answer that puts the leader's time further than this (and half its round trip, which it may
// be off by) from the follower's fitted clock is not taken: a leader's clock does not jump, a
// host answering in its name may.
constexpr GstClockTime DISAGREE_LIMIT = 5 * GST_MSECOND;
// That answers disagree is said once this many have come since the latest spell of
// RELEARN_AFTER without any...
constexpr int DISAGREE_SAID_AFTER = 10;
// ...and when none but disagreeing ones, agreeing among themselves, have come for this long
// (microseconds), the leader's time has changed (it booted again, so its clock started anew):
// it is learnt anew.
constexpr gint64 RELEARN_AFTER = gint64{10} * G_USEC_PER_SEC;
// A fitted rate further than this from the follower's own is no crystal's: the answers are.
constexpr double RATE_LIMIT = 0.005;

enum class Role { Alone, Leader, Follower };

// One answer taken: the follower's own clock half way between its request and the answer, and
// the leader's time in the answer.
struct Answer {
    GstClockTime own;
    GstClockTime leader;
};

// The follower's asking, in a thread of its own; what the thread learns is under the lock.
struct Asking {
    GThread *thread = nullptr;
    GCancellable *stop = nullptr;
    GSocket *socket = nullptr;
    GSocketAddress *leader = nullptr;
    GInetAddress *leader_address = nullptr;
    std::deque<Answer> taken;       // the latest answers taken, oldest first
    std::deque<Answer> disagreeing; // those since the latest answer that agreed
    int disagreed = 0;              // disagreeing answers since the latest quiet spell
    gint64 agreed_at = -1;          // monotonic microseconds of the latest answer that agreed
    gint64 disagreed_at = -1;       // ...and of the latest that disagreed
    GMutex lock;                    // guards what follows
    gint64 answered_at = -1;        // monotonic microseconds of the latest answer taken
    bool fitted = false;            // the clock is fitted to enough answers
    std::string stranger;           // a host not the leader that answered, not yet said
    bool stranger_said = false;     // strangers are said once
    gint64 disagreement = 0;        // the latest disagreeing answer's distance, nanoseconds
    bool disagreement_due = false;  // disagreeing answers are to be said
    bool disagreement_said = false; // ...and have been, since the latest that agreed
    bool relearnt = false;          // the leader's time was learnt anew, not yet said
};

struct Wall {
    Role role = Role::Alone;
    std::string leader;                            // the follower's leader, as the setting gives it
    guint16 port = WALL_DEFAULT_PORT;              // the leader's clock port
    GstClock *own = nullptr;                       // this screen's own clock (the wall's, on a leader)
    GstClock *shared = nullptr;                    // the clock playbin runs on in a wall
    GstNetTimeProvider *provider = nullptr;        // the leader's answers to the followers
    Asking asking;                                 // the follower's questions to its leader
    GstClockTime play_start = GST_CLOCK_TIME_NONE; // the wall's start of the current play
    gint64 period = -1;                            // the current play's hold, nanoseconds
    gint64 answered_at = -1;                       // monotonic microseconds of the latest answer
    gint64 looked_at = -1;                         // monotonic microseconds of the latest look
    gint64 opened_at = 0;                          // monotonic microseconds the wall was opened at
    bool in_sync = false;                          // the leader answers and the clock follows it
    bool away_said = false;                        // that the leader is away has been said
    bool rules_stale = false;                      // the unit's network rules were made from other settings
    gint64 offset = 0; // the wall's clock less this screen's own, nanoseconds, at the latest look
    gint64 switch_margin = WALL_DEFAULT_SWITCH_MARGIN; // new content's time to its start, at least
};

Wall wall;

// A peer as the unit's network rules may name it: an IPv4 address, with a prefix where
// `prefix_allowed`, no wider than a LAN's (/8), and never 0.0.0.0 (every address).
bool lan_peer(const std::string &text, bool prefix_allowed)
{
    const std::string::size_type slash = text.find('/');
    if (slash != std::string::npos) {
        const std::string prefix = text.substr(slash + 1);
        if (!prefix_allowed || prefix.empty() || prefix.size() > 2 || prefix[0] == '0' ||
            prefix.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const int bits = std::stoi(prefix);
        if (bits < 8 || bits > 32) {
            return false;
        }
    }
    GInetAddress *address = g_inet_address_new_from_string(text.substr(0, slash).c_str());
    if (address == nullptr) {
        return false;
    }
    const bool ok =
        g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4 && !g_inet_address_get_is_any(address);
    g_object_unref(address);
    return ok;
}

// The followers: peers separated by spaces, at least one.
bool lan_peers(const char *text)
{
    gchar **words = g_strsplit(text, " ", -1);
    int peers = 0;
    bool ok = true;
    for (gchar **word = words; *word != nullptr; ++word) {
        if (**word != '\0') {
            ok = ok && lan_peer(*word, true);
            ++peers;
        }
    }
    g_strfreev(words);
    return ok && peers > 0;
}

// The package's generator hands the unit a digest of the wall's settings it made the unit's
// network rules from (empty where they made none); a digest of those the player runs with that
// differs means the file was changed without a daemon-reload. Outside the system unit there
// is no digest, and nothing to compare.
bool rules_stale(const char *leader, const char *followers)
{
    const char *made_from = g_getenv("HEADLESS_PLAYER_WALL_SETTINGS");
    if (made_from == nullptr) {
        return false;
    }
    if (*leader == '\0' && *followers == '\0') {
        return *made_from != '\0';
    }
    gchar *text = g_strdup_printf("WALL_LEADER=%s\nWALL_FOLLOWERS=%s\n", leader, followers);
    gchar *digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text, -1);
    const bool stale = std::strcmp(digest, made_from) != 0;
    g_free(digest);
    g_free(text);
    return stale;
}

bool read_port(const char *text, guint16 &port)
{
    if (text == nullptr || *text == '\0') {
        return true;
    }
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<guint16>(value);
    return true;
}

// Which role the settings give this screen; says why when they give none they meant to.
Role read_settings()
{
    const char *leader = g_getenv("WALL_LEADER");
    const char *followers = g_getenv("WALL_FOLLOWERS");
    const bool follows = leader != nullptr && *leader != '\0';
    const bool leads = followers != nullptr && *followers != '\0';
    wall.rules_stale = rules_stale(follows ? leader : "", leads ? followers : "");
    if (wall.rules_stale) {
        g_printerr("The unit's network rules were made from other wall settings than these: run systemctl "
                   "daemon-reload, then restart headless-player.\n");
    }
    if (!follows && !leads) {
        return Role::Alone;
    }
    if (follows && leads) {
        g_printerr("WALL_LEADER and WALL_FOLLOWERS are both set: this screen plays on its own.\n");
        return Role::Alone;
    }
    wall.port = WALL_DEFAULT_PORT;
    if (!read_port(g_getenv("WALL_PORT"), wall.port)) {
        g_printerr("WALL_PORT is no port number: this screen plays on its own.\n");
        return Role::Alone;
    }
    if (follows && !lan_peer(leader, false)) {
        g_printerr("WALL_LEADER is no IPv4 address (0.0.0.0 is none): this screen plays on its own.\n");
        return Role::Alone;
    }
    if (leads && !lan_peers(followers)) {
        g_printerr(
            "WALL_FOLLOWERS is no list of IPv4 addresses or prefixes of a LAN (/8 at the widest, never "
            "0.0.0.0): this screen plays on its own.\n");
        return Role::Alone;
    }
    wall.switch_margin = WALL_DEFAULT_SWITCH_MARGIN;
    const char *margin = g_getenv("WALL_SWITCH_MARGIN");
    if (margin != nullptr && *margin != '\0') {
        char *end = nullptr;
        const long seconds = std::strtol(margin, &end, 10);
        if (*end != '\0' || seconds < 0 || seconds > WALL_SWITCH_AHEAD_MOST / GST_SECOND) {
            g_printerr("WALL_SWITCH_MARGIN is no number of seconds from 0 to %d: %d s is taken.\n",
                       static_cast<int>(WALL_SWITCH_AHEAD_MOST / GST_SECOND),
                       static_cast<int>(WALL_DEFAULT_SWITCH_MARGIN / GST_SECOND));
        } else {
            wall.switch_margin = seconds * GST_SECOND;
        }
    }
    if (follows) {
        wall.leader = leader;
    }
    return follows ? Role::Follower : Role::Leader;
}

GstClockTime clock_now(GstClock *clock)
{
    return gst_clock_get_time(clock);
}

// The leader serves its own clock: the machine's monotonic one, which a step of the time of day
// (NTP, a real-time clock read at boot) leaves alone and the leader's restarts keep.
bool open_leader()
{
    wall.provider = gst_net_time_provider_new(wall.own, "0.0.0.0", wall.port);
    if (wall.provider == nullptr) {
        g_printerr("Cannot serve the wall's clock on UDP port %u: this screen plays on its own.\n",
                   static_cast<unsigned>(wall.port));
        return false;
    }
    wall.shared = GST_CLOCK_CAST(gst_object_ref(wall.own));
    return true;
}

// The follower's clock is its own monotonic clock set to the leader's by the answers taken: a
// line fitted to the latest of them.
void fit(const std::deque<Answer> &taken)
{
    const Answer &first = taken.front();
    const Answer &last = taken.back();
    double slope = 1.0;
    auto intercept = static_cast<double>(GST_CLOCK_DIFF(first.leader, last.leader));
    const auto x_last = static_cast<double>(last.own - first.own);
    if (taken.size() >= FIT_LEAST) {
        double sx = 0;
        double sy = 0;
        double sxx = 0;
        double sxy = 0;
        for (const Answer &a : taken) {
            const auto x = static_cast<double>(a.own - first.own);
            const auto y = static_cast<double>(GST_CLOCK_DIFF(first.leader, a.leader));
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const auto n = static_cast<double>(taken.size());
        const double spread = n * sxx - sx * sx;
        if (spread > 0) {
            slope = (n * sxy - sx * sy) / spread;
        }
        if (std::fabs(slope - 1.0) > RATE_LIMIT) {
            slope = 1.0;
        }
        intercept = (sy - slope * sx) / n;
    } else {
        intercept -= x_last;
    }
    const double fitted = intercept + slope * x_last;
    gst_clock_set_calibration(
        wall.shared, last.own,
        static_cast<GstClockTime>(static_cast<gint64>(first.leader) + std::llround(fitted)),
        static_cast<GstClockTime>(std::llround(slope * 1e9)), 1000000000);
}

// The leader's time the follower's clock gives at its own time `own`.
GstClockTime fitted_at(GstClockTime internal_target)
{
    GstClockTime cinternal = 0;
    GstClockTime cexternal = 0;
    GstClockTime cnum = 1;
    GstClockTime cdenom = 1;
    gst_clock_get_calibration(wall.shared, &cinternal, &cexternal, &cnum, &cdenom);
    return gst_clock_adjust_with_calibration(wall.shared, internal_target, cinternal, cexternal, cnum,
                                             cdenom);
}

bool from_leader(GSocketAddress *from)
{
    if (from == nullptr || !G_IS_INET_SOCKET_ADDRESS(from)) {
        return false;
    }
    auto *address = G_INET_SOCKET_ADDRESS(from);
    return g_inet_socket_address_get_port(address) == wall.port &&
           g_inet_address_equal(g_inet_socket_address_get_address(address), wall.asking.leader_address);
}

// The latest answers that disagree agree among themselves: one clock, not noise.
bool consistent(const std::deque<Answer> &answers)
{
    if (answers.size() < FIT_LEAST) {
        return false;
    }
    const Answer &last = answers.back();
    const auto offset = GST_CLOCK_DIFF(last.own, last.leader);
    return std::all_of(answers.end() - FIT_LEAST, answers.end(), [offset](const Answer &a) {
        return std::llabs(GST_CLOCK_DIFF(a.own, a.leader) - offset) <= static_cast<gint64>(DISAGREE_LIMIT);
    });
}

// One answer to the question asked at `asked` on the follower's own clock, come back at `back`.
// Taken only from the leader's address and port, echoing the latest question, in time, and
// agreeing with what the clock has learnt.
void take_answer(GSocketAddress *from, const GstNetTimePacket &packet, GstClockTime asked, GstClockTime back)
{
    Asking &a = wall.asking;
    if (!from_leader(from)) {
        g_mutex_lock(&a.lock);
        if (!a.stranger_said && a.stranger.empty() && from != nullptr && G_IS_INET_SOCKET_ADDRESS(from)) {
            gchar *text =
                g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(from)));
            a.stranger = text;
            g_free(text);
        }
        g_mutex_unlock(&a.lock);
        return;
    }
    if (packet.local_time != asked || back < asked || back - asked > ROUND_TRIP_LIMIT ||
        !GST_CLOCK_TIME_IS_VALID(packet.remote_time)) {
        return;
    }
    const Answer answer{asked + (back - asked) / 2, packet.remote_time};
    const gint64 now = g_get_monotonic_time();
    g_mutex_lock(&a.lock);
    const bool fitted = a.fitted;
    g_mutex_unlock(&a.lock);
    if (fitted) {
        const auto off = GST_CLOCK_DIFF(fitted_at(answer.own), answer.leader);
        if (std::llabs(off) > static_cast<gint64>(DISAGREE_LIMIT + (back - asked) / 2)) {
            a.disagreeing.push_back(answer);
            if (a.disagreeing.size() > FIT_ANSWERS) {
                a.disagreeing.pop_front();
            }
            a.disagreed += 1;
            a.disagreed_at = now;
            const bool relearn = now - a.agreed_at >= RELEARN_AFTER && consistent(a.disagreeing);
            if (relearn) {
                a.taken.assign(a.disagreeing.end() - FIT_LEAST, a.disagreeing.end());
                a.disagreeing.clear();
                a.disagreed = 0;
                a.agreed_at = now;
                fit(a.taken);
            }
            g_mutex_lock(&a.lock);
            a.disagreement = off;
            a.disagreement_due = a.disagreement_due || a.disagreed >= DISAGREE_SAID_AFTER;
            a.relearnt = a.relearnt || relearn;
            a.answered_at = now; // the leader's address answers: it is not away
            g_mutex_unlock(&a.lock);
            return;
        }
    }
    if (now - a.disagreed_at >= RELEARN_AFTER) {
        a.disagreed = 0; // a quiet spell: the next disagreement is said anew
    }
    a.disagreeing.clear();
    a.agreed_at = now;
    a.taken.push_back(answer);
    if (a.taken.size() > FIT_ANSWERS) {
        a.taken.pop_front();
    }
    fit(a.taken);
    g_mutex_lock(&a.lock);
    a.answered_at = now;
    a.fitted = a.taken.size() >= FIT_LEAST;
    if (a.disagreed == 0) {
        a.disagreement_said = false;
    }
    g_mutex_unlock(&a.lock);
}

// The follower's thread: asks the leader every ASK_EVERY and takes what comes back.
gpointer ask(gpointer /*data*/)
{
    Asking &a = wall.asking;
    while (!g_cancellable_is_cancelled(a.stop)) {
        GstNetTimePacket *question = gst_net_time_packet_new(nullptr);
        const GstClockTime asked = gst_clock_get_internal_time(wall.shared);
        question->local_time = asked;
        gst_net_time_packet_send(question, a.socket, a.leader, nullptr);
        gst_net_time_packet_free(question);
        const gint64 next = g_get_monotonic_time() + ASK_EVERY;
        gint64 left = 0;
        while ((left = next - g_get_monotonic_time()) > 0 &&
               g_socket_condition_timed_wait(a.socket, G_IO_IN, left, a.stop, nullptr)) {
            GSocketAddress *from = nullptr;
            GstNetTimePacket *packet = gst_net_time_packet_receive(a.socket, &from, nullptr);
            const GstClockTime back = gst_clock_get_internal_time(wall.shared);
            if (packet != nullptr) {
                take_answer(from, *packet, asked, back);
                gst_net_time_packet_free(packet);
            }
            if (from != nullptr) {
                g_object_unref(from);
            }
        }
    }
    return nullptr;
}

// The follower's clock starts at its own monotonic time and follows the leader's once it answers.
// It asks from a socket of its own and takes answers only from the leader's address: the
// framework's network client clock takes them from any host.
bool open_follower()
{
    Asking &a = wall.asking;
    wall.shared = GST_CLOCK_CAST(g_object_new(GST_TYPE_SYSTEM_CLOCK, "name", "wall-clock", "clock-type",
                                              GST_CLOCK_TYPE_MONOTONIC, nullptr));
    gst_object_ref_sink(wall.shared);
    a.socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    a.leader_address = g_inet_address_new_from_string(wall.leader.c_str());
    if (a.socket == nullptr || a.leader_address == nullptr) {
        g_printerr("Cannot ask %s for the wall's clock: this screen plays on its own.\n",
                   wall.leader.c_str());
        return false;
    }
    g_socket_set_blocking(a.socket, FALSE);
    a.leader = g_inet_socket_address_new(a.leader_address, wall.port);
    a.stop = g_cancellable_new();
    a.taken.clear();
    a.disagreeing.clear();
    a.disagreed = 0;
    a.agreed_at = g_get_monotonic_time();
    a.disagreed_at = -RELEARN_AFTER;
    a.answered_at = -1;
    a.fitted = false;
    a.stranger.clear();
    a.stranger_said = false;
    a.disagreement_due = a.disagreement_said = a.relearnt = false;
    a.thread = g_thread_new("wall-clock", ask, nullptr);
    return true;
}

void close_follower()
{
    Asking &a = wall.asking;
    if (a.thread != nullptr) {
        g_cancellable_cancel(a.stop);
        g_thread_join(a.thread);
        a.thread = nullptr;
    }
    g_clear_object(&a.stop);
    g_clear_object(&a.leader);
    g_clear_object(&a.leader_address);
    g_clear_object(&a.socket);
}

// What the follower's thread learnt and has to be said.
void say_answers(gint64 &answered_at, bool &fitted)
{
    Asking &a = wall.asking;
    g_mutex_lock(&a.lock);
    answered_at = a.answered_at;
    fitted = a.fitted;
    if (!a.stranger.empty()) {
        g_printerr("Clock answers come from %s, not the leader %s: they are not taken.\n", a.stranger.c_str(),
                   wall.leader.c_str());
        a.stranger.clear();
        a.stranger_said = true;
    }
    if (a.disagreement_due && !a.disagreement_said) {
        g_printerr("Clock answers in the name of the leader %s are %+.1f ms from the wall's clock: they are "
                   "not followed.\n",
                   wall.leader.c_str(), static_cast<double>(a.disagreement) / GST_MSECOND);
        a.disagreement_said = true;
    }
    a.disagreement_due = false;
    if (a.relearnt) {
        g_printerr(
            "The wall's leader %s has answered on a time of its own for %d s: this screen follows it.\n",
            wall.leader.c_str(), static_cast<int>(RELEARN_AFTER / G_USEC_PER_SEC));
        a.relearnt = false;
    }
    g_mutex_unlock(&a.lock);
}

// The follower's view of its leader, at most every LOOK_EVERY: answered of late or away, each
// change said once.
void look_at_leader()
{
    const gint64 now = g_get_monotonic_time();
    if (wall.role != Role::Follower || (wall.looked_at >= 0 && now - wall.looked_at < LOOK_EVERY)) {
        return;
    }
    wall.looked_at = now;
    bool fitted = false;
    say_answers(wall.answered_at, fitted);
    const bool answers = wall.answered_at >= 0 && now - wall.answered_at < AWAY_AFTER;
    const bool in_sync = answers && fitted;
    wall.offset = GST_CLOCK_DIFF(clock_now(wall.own), clock_now(wall.shared));
    if (in_sync && !wall.in_sync) {
        g_printerr("The wall's leader %s answers: this screen plays on the wall's clock.\n",
                   wall.leader.c_str());
        wall.away_said = false;
    } else if (!answers && !wall.away_said && (wall.in_sync || now - wall.opened_at >= AWAY_AFTER)) {
        g_printerr("The wall's leader %s does not answer%s: this screen plays on its own clock.\n",
                   wall.leader.c_str(),
                   wall.rules_stale
                       ? " (the unit's network rules are of other settings: run systemctl daemon-reload)"
                       : "");
        wall.away_said = true;
    }
    wall.in_sync = in_sync;
}

// The play of `length` that the wall shows at `at`, and how far into it (nanoseconds); false
// when the wall is between plays then, or the length is unknown.
bool play_at(GstClockTime at, gint64 length, GstClockTime &start, gint64 &into)
{
    const gint64 period = wall_period(length);
    if (period <= 0 || length <= 0) {
        return false;
    }
    start = at - at % static_cast<GstClockTime>(period);
    into = static_cast<gint64>(at - start);
    return into + static_cast<gint64>(RESTART_LEAD) < length;
}

// Waits for playbin to preroll, up to PREROLL_PATIENCE; false when it failed to.
bool prerolled(GstElement *playbin)
{
    return gst_element_get_state(playbin, nullptr, nullptr, PREROLL_PATIENCE) != GST_STATE_CHANGE_FAILURE;
}

// Flushing seek to `position`, then the preroll there; false when either failed.
bool sought_and_prerolled(GstElement *playbin, GstSeekFlags flags, gint64 position)
{
    return gst_element_seek_simple(playbin, GST_FORMAT_TIME,
                                   static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | flags), position) &&
           prerolled(playbin);
}

// Prerolled in `opening` nanoseconds: the play to show and the clock time its first frame shows
// at. A play in progress is joined a lead from now, at the frame the wall will show then. Between
// plays, where the seek into it fails, or where it came too late to show that frame on time (a
// busy board), the screen waits for the next start from the beginning.
GstClockTime join(GstElement *playbin, GstClockTime opening)
{
    gint64 length = -1;
    gst_element_query_duration(playbin, GST_FORMAT_TIME, &length);
    look_at_leader();
    const GstClockTime at = clock_now(wall.shared) + std::max(JOIN_LEAD, 2 * opening);
    wall.period = wall_period(length);
    GstClockTime start = 0;
    gint64 into = 0;
    if (play_at(at, length, start, into) && into > 0) {
        if (sought_and_prerolled(playbin, GST_SEEK_FLAG_ACCURATE, into) && clock_now(wall.shared) < at) {
            wall.play_start = start;
            return at;
        }
        sought_and_prerolled(playbin, GST_SEEK_FLAG_NONE, 0);
    }
    const GstClockTime ready = clock_now(wall.shared) + RESTART_LEAD;
    wall.play_start = wall.period > 0 ? wall_next_start(ready, wall.period) : ready;
    return wall.play_start;
}

} // namespace

gint64 wall_period(gint64 length)
{
    if (length < 0) {
        return -1;
    }
    return (length / GST_SECOND + 2) * GST_SECOND;
}

GstClockTime wall_next_start(GstClockTime after, gint64 period)
{
    const auto step = static_cast<GstClockTime>(period);
    return (after + step - 1) / step * step;
}

GstClockTime wall_switch_start_at(GstClockTime now, gint64 file_age, gint64 margin, gint64 period,
                                  gint64 new_period)
{
    GstClockTime restart = now + RESTART_LEAD;
    // The file's time on the wall's clock, as this screen's time of day puts it: the same on
    // every screen whose time of day agrees, whenever each saw the file.
    if (file_age >= -WALL_SWITCH_AHEAD_MOST) {
        const gint64 due = static_cast<gint64>(now) - file_age + margin;
        if (due > static_cast<gint64>(restart)) {
            restart = static_cast<GstClockTime>(due);
        }
    }
    if (period > 0) {
        restart = wall_next_start(restart, period);
    }
    return wall_next_start(restart, new_period);
}

GstClockTime wall_switch_start(gint64 file_time, gint64 length)
{
    const gint64 new_period = wall_period(length);
    if (!wall_active() || new_period <= 0) {
        return GST_CLOCK_TIME_NONE;
    }
    look_at_leader();
    const gint64 age = g_get_real_time() * 1000 - file_time;
    return wall_switch_start_at(clock_now(wall.shared), age, wall.switch_margin, wall.period, new_period);
}

gint64 wall_time_to(GstClockTime start)
{
    if (!wall_active()) {
        return 0;
    }
    const GstClockTime now = clock_now(wall.shared);
    return start > now ? static_cast<gint64>(start - now) : 0;
}

bool wall_switch_due(GstClockTime start)
{
    return !wall_active() || clock_now(wall.shared) + HOLD_LEAD >= start;
}

bool wall_play_fits_before(gint64 length, GstClockTime start)
{
    const gint64 period = wall_period(length);
    if (!wall_active() || period <= 0) {
        return true;
    }
    const GstClockTime next = wall_next_start(clock_now(wall.shared) + RESTART_LEAD, period);
    return next + static_cast<GstClockTime>(period) <= start;
}

bool wall_restart_due()
{
    if (!wall_active() || wall.period <= 0 || wall.play_start == GST_CLOCK_TIME_NONE) {
        return false;
    }
    // A look at the bus comes every 100 ms at most.
    constexpr GstClockTime LOOK = 100 * GST_MSECOND;
    return clock_now(wall.shared) + RESTART_LEAD + LOOK >=
           wall.play_start + static_cast<GstClockTime>(wall.period);
}

void wall_before_switch(GstElement *playbin, GstClockTime start, gint64 length)
{
    if (!wall_active()) {
        return;
    }
    look_at_leader();
    wall.period = wall_period(length);
    wall.play_start = start;
    gst_element_set_base_time(playbin, start);
}

void wall_open()
{
    wall.role = read_settings();
    if (wall.role == Role::Alone) {
        return;
    }
    wall.own = GST_CLOCK_CAST(g_object_new(GST_TYPE_SYSTEM_CLOCK, "name", "own-clock", "clock-type",
                                           GST_CLOCK_TYPE_MONOTONIC, nullptr));
    gst_object_ref_sink(wall.own);
    wall.opened_at = g_get_monotonic_time();
    if (!(wall.role == Role::Leader ? open_leader() : open_follower())) {
        wall_close();
    }
}

void wall_close()
{
    close_follower();
    g_clear_object(&wall.provider);
    if (wall.shared != nullptr) {
        gst_object_unref(wall.shared);
        wall.shared = nullptr;
    }
    if (wall.own != nullptr) {
        gst_object_unref(wall.own);
        wall.own = nullptr;
    }
    wall.role = Role::Alone;
}

bool wall_active()
{
    return wall.role != Role::Alone;
}

GstStateChangeReturn wall_start_playing(GstElement *playbin)
{
    if (!wall_active()) {
        return gst_element_set_state(playbin, GST_STATE_PLAYING);
    }
    // The base time is the wall's, chosen here: never one the pipeline picks at PLAYING.
    gst_pipeline_use_clock(GST_PIPELINE(playbin), wall.shared);
    gst_element_set_start_time(playbin, GST_CLOCK_TIME_NONE);
    const GstClockTime opened_at = clock_now(wall.own);
    if (gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE || !prerolled(playbin)) {
        return GST_STATE_CHANGE_FAILURE;
    }
    gst_element_set_base_time(playbin, join(playbin, clock_now(wall.own) - opened_at));
    return gst_element_set_state(playbin, GST_STATE_PLAYING);
}

void wall_before_restart(GstElement *playbin, gint64 length)
{
    if (!wall_active()) {
        return;
    }
    look_at_leader();
    const GstClockTime ready = clock_now(wall.shared) + RESTART_LEAD;
    wall.period = wall_period(length);
    wall.play_start = wall.period > 0 ? wall_next_start(ready, wall.period) : ready;
    gst_element_set_base_time(playbin, wall.play_start);
}

bool wall_hold_over(GstClockTime switch_at)
{
    if (!wall_active()) {
        return false;
    }
    look_at_leader();
    if (wall.period <= 0 || wall.play_start == GST_CLOCK_TIME_NONE) {
        return false;
    }
    GstClockTime next = wall.play_start + static_cast<GstClockTime>(wall.period);
    // A play begun after new content's start was set (a screen that came late to the wall) may
    // reach into it: the play is cut there, as every screen takes the content at that start.
    if (switch_at != GST_CLOCK_TIME_NONE && switch_at > wall.play_start) {
        next = std::min(next, switch_at);
    }
    const GstClockTime now = clock_now(wall.shared);
    // A clock now a whole play short of this one's start has been set back (a follower's first
    // answer from a leader booted at another time, the leader's time learnt anew): the play
    // would wait that long, so it ends and the next starts on the clock as it is. A restart made
    // late, within RESTART_LEAD of a start, is given the one after: up to that much more.
    return now + HOLD_LEAD >= next ||
           now + static_cast<GstClockTime>(wall.period) + RESTART_LEAD < wall.play_start;
}

std::string wall_status_text()
{
    std::string stale =
        wall.rules_stale ? ", network rules of other settings: run systemctl daemon-reload" : "";
    if (wall.role == Role::Leader) {
        return ", leader of a wall on port " + std::to_string(wall.port) + stale;
    }
    if (wall.role != Role::Follower) {
        return stale;
    }
    std::string text = ", follower of " + wall.leader;
    if (!wall.in_sync) {
        return text + ", not in sync" + (wall.rules_stale ? stale : ": the leader does not answer");
    }
    gchar *offset = g_strdup_printf("%+.1f ms", static_cast<double>(-wall.offset) / GST_MSECOND);
    text.append(", in sync, its clock ").append(offset).append(" off").append(stale);
    g_free(offset);
    return text;
}
