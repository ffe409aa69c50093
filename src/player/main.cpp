#include "player.h"

int main(int argc, char *argv[])
{
    // Takes the framework's own options out of argv; ends the process itself when it cannot start.
    gst_init(&argc, &argv);

    PlayerState state;
    state.playbin = gst_element_factory_make("playbin", "playbin");
    if (state.playbin == nullptr) {
        g_printerr("Not all elements could be created.\n");
        return 0;
    }

    // Only absolute paths convert; a relative or missing one leaves playbin without a URI, which
    // the state change below reports. argc is 0 when started with an empty argument vector.
    gchar *uri = argc > 1 ? g_filename_to_uri(argv[1], nullptr, nullptr) : nullptr;
    g_object_set(state.playbin, "uri", uri, nullptr);
    g_free(uri);

    if (gst_element_set_state(state.playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        g_printerr("Unable to set the pipeline to the playing state.\n");
        gst_element_set_state(state.playbin, GST_STATE_NULL);
        gst_object_unref(state.playbin);
        return 0;
    }

    GstBus *bus = gst_element_get_bus(state.playbin);
    run_bus_loop(state, bus);

    gst_object_unref(bus);
    gst_element_set_state(state.playbin, GST_STATE_NULL);
    gst_object_unref(state.playbin);
    return 0;
}
