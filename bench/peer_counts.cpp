// The peer's pipeline as gst-launch-1.0 builds it (playbin into kmssink with the driver's name
// and force-modesetting) played to its end, then kmssink's own counts, the same "stats" the
// player's closing line tells: so that both players' frames are counted alike.
// Usage: peer_counts URI DRIVER   (prints "Frames shown: N, dropped: M.")
#include <gst/gst.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: peer_counts URI DRIVER\n");
        return 2;
    }
    const std::string description = std::string("playbin uri=") + argv[1] +
                                    " video-sink=\"kmssink driver-name=" + argv[2] +
                                    " force-modesetting=true\"";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "peer_counts: %s\n", error->message);
        g_clear_error(&error);
        return 1;
    }
    g_clear_error(&error); // a warning-level error leaves a pipeline
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    gst_message_unref(message);
    gst_object_unref(bus);
    GstElement *sink = nullptr;
    g_object_get(pipeline, "video-sink", &sink, nullptr);
    guint64 rendered = 0;
    guint64 dropped = 0;
    if (sink != nullptr) {
        GstStructure *stats = nullptr;
        g_object_get(sink, "stats", &stats, nullptr);
        if (stats != nullptr) {
            gst_structure_get_uint64(stats, "rendered", &rendered);
            gst_structure_get_uint64(stats, "dropped", &dropped);
            gst_structure_free(stats);
        }
        gst_object_unref(sink);
    }
    std::printf("Frames shown: %" G_GUINT64_FORMAT ", dropped: %" G_GUINT64_FORMAT ".\n", rendered, dropped);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ended ? 0 : 1;
}
