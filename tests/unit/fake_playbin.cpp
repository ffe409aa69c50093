/*
 * Stands in for playbin and for the clock, so that a test decides what the player code is told and
 * when time passes. Queries and seek events sent to the fake element are counted and answered from
 * the global fake_answers, while monotonic_seconds() moves fake_clock by readings instead of real
 * time. Callbacks in both globals let a test act in the middle of a hold. CapturedOutput redirects
 * GLib's process-wide print handlers into its own strings.
 */
#include "fake_playbin.h"

#include "player.h"

FakeAnswers fake_answers;
FakeClock fake_clock;

gint64 monotonic_seconds()
{
    ++fake_clock.total_calls;
    // With 50 readings a second, the first 49 return 1000 and the 50th returns 1001.
    if (++fake_clock.calls >= fake_clock.calls_per_second) {
        fake_clock.calls = 0;
        ++fake_clock.seconds;
    }
    // Taken before the callback, so a callback that changes the clock affects the next reading,
    // not this one.
    const gint64 now = fake_clock.seconds;
    if (fake_clock.on_call) {
        fake_clock.on_call(fake_clock.total_calls);
    }
    return now;
}

namespace {

struct FakePlaybin {
    GstElement parent;
};

struct FakePlaybinClass {
    GstElementClass parent_class;
};

GType fake_playbin_get_type();
G_DEFINE_TYPE(FakePlaybin, fake_playbin, GST_TYPE_ELEMENT)

gboolean fake_playbin_query(GstElement * /*element*/, GstQuery *query)
{
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_SEEKING:
        ++fake_answers.seeking_queries;
        if (fake_answers.refuse_seeking_query) {
            return FALSE;
        }
        gst_query_set_seeking(query, GST_FORMAT_TIME, fake_answers.seekable ? TRUE : FALSE, 0,
                              fake_answers.segment_end);
        return TRUE;
    case GST_QUERY_POSITION: {
        ++fake_answers.position_queries;
        const gint64 position = fake_answers.position(fake_clock.seconds);
        if (position < 0) {
            return FALSE;
        }
        gst_query_set_position(query, GST_FORMAT_TIME, position);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

gboolean fake_playbin_send_event(GstElement * /*element*/, GstEvent *event)
{
    const bool is_seek = GST_EVENT_TYPE(event) == GST_EVENT_SEEK;
    // send_event owns the event it is given, so the type is read before this releases it.
    gst_event_unref(event);
    if (!is_seek) {
        return FALSE;
    }
    ++fake_answers.seeks;
    if (fake_answers.on_seek) {
        fake_answers.on_seek();
    }
    return fake_answers.refuse_seek ? FALSE : TRUE;
}

void fake_playbin_class_init(FakePlaybinClass *klass)
{
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    element_class->query = fake_playbin_query;
    element_class->send_event = fake_playbin_send_event;
}

void fake_playbin_init(FakePlaybin * /*self*/) {}

std::string *captured_out = nullptr;
std::string *captured_err = nullptr;

void capture_out(const gchar *text)
{
    captured_out->append(text);
}

void capture_err(const gchar *text)
{
    captured_err->append(text);
}

} // namespace

GstElement *fake_playbin_new(const char *name)
{
    auto *element = GST_ELEMENT(g_object_new(fake_playbin_get_type(), "name", name, nullptr));
    // Turns the floating reference into one the caller owns and must release.
    return GST_ELEMENT(gst_object_ref_sink(element));
}

CapturedOutput::CapturedOutput()
{
    captured_out = &out;
    captured_err = &err;
    g_set_print_handler(capture_out);
    g_set_printerr_handler(capture_err);
}

CapturedOutput::~CapturedOutput()
{
    // The handlers go first; they write through the two pointers cleared below.
    g_set_print_handler(nullptr);
    g_set_printerr_handler(nullptr);
    captured_out = nullptr;
    captured_err = nullptr;
}
