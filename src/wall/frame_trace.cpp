#include "wall.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

// The machine's own clock, asked of the kernel itself: a test that runs this screen's clock
// fast or slow in the C library leaves this one alone, so screens can be compared on it.
gint64 machine_nanoseconds()
{
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<gint64>(now.tv_sec) * GST_SECOND + now.tv_nsec;
}

// The screen's own monotonic clock, as the C library gives it: a test that runs this screen's
// clocks fast or slow shows its rate against the machine's.
gint64 own_nanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<gint64>(now.tv_sec) * GST_SECOND + now.tv_nsec;
}

// One line a frame, as it is rendered: its time in the media, the pipeline clock's time, the
// base time, the machine's and the screen's own.
void frame_shown(GstElement *sink, GstBuffer *buffer, GstPad * /*pad*/, gpointer data)
{
    const gint64 machine = machine_nanoseconds();
    const gint64 own = own_nanoseconds();
    GstClock *clock = gst_element_get_clock(sink);
    const GstClockTime shown = clock != nullptr ? gst_clock_get_time(clock) : GST_CLOCK_TIME_NONE;
    if (clock != nullptr) {
        gst_object_unref(clock);
    }
    gchar *line =
        g_strdup_printf("frame %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT
                        " %" G_GINT64_FORMAT " %" G_GINT64_FORMAT "\n",
                        GST_BUFFER_PTS(buffer), shown, gst_element_get_base_time(sink), machine, own);
    const ssize_t written = write(GPOINTER_TO_INT(data), line, strlen(line));
    (void)written;
    g_free(line);
}

// The trace's sink, and beside it (HEADLESS_PLAYER_FRAME_TRACE_BESIDE names its factory, an
// X sink for one) a real one that shows the same frames on the same clock, so that its work
// weighs on the frames traced as it would on a screen.
GstElement *beside_real_sink(GstElement *trace)
{
    const char *factory = g_getenv("HEADLESS_PLAYER_FRAME_TRACE_BESIDE");
    if (factory == nullptr || *factory == '\0') {
        return trace;
    }
    GstElement *real = gst_element_factory_make(factory, "frame-trace-beside");
    GstElement *bin = gst_bin_new("frame-trace-bin");
    GstElement *tee = gst_element_factory_make("tee", nullptr);
    GstElement *to_trace = gst_element_factory_make("queue", nullptr);
    GstElement *to_real = gst_element_factory_make("queue", nullptr);
    if (real == nullptr || tee == nullptr || to_trace == nullptr || to_real == nullptr) {
        g_printerr("Cannot show the traced frames on %s too\n", factory);
        for (GstElement *element : {real, tee, to_trace, to_real}) {
            if (element != nullptr) {
                gst_object_unref(element);
            }
        }
        gst_object_unref(bin);
        return trace;
    }
    gst_bin_add_many(GST_BIN(bin), tee, to_trace, trace, to_real, real, nullptr);
    gst_element_link_many(tee, to_trace, trace, nullptr);
    gst_element_link_many(tee, to_real, real, nullptr);
    GstPad *sink = gst_element_get_static_pad(tee, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", sink));
    gst_object_unref(sink);
    return bin;
}

} // namespace

void trace_frames(GstElement *playbin)
{
    const char *path = g_getenv("HEADLESS_PLAYER_FRAME_TRACE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    // Open for the whole run; the process's end closes it.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    GstElement *sink = gst_element_factory_make("fakesink", "frame-trace");
    if (fd < 0 || sink == nullptr) {
        g_printerr("Cannot trace frames into %s\n", path);
        if (sink != nullptr) {
            gst_object_unref(sink);
        }
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    g_object_set(sink, "sync", TRUE, "signal-handoffs", TRUE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(frame_shown), GINT_TO_POINTER(fd));
    g_object_set(playbin, "video-sink", beside_real_sink(sink), nullptr);
}
