#include "control.h"
#include "player.h"

void run_bus_loop(PlayerState &state, GstBus *bus)
{
    do {
        GstMessage *message = gst_bus_timed_pop_filtered(bus, POLL_TIMEOUT, MESSAGE_FILTER);
        if (message != nullptr) {
            handle_message(state, message);
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
        } else if (control_has('1')) {
            restart_from_beginning(state);
        }
    } while (!state.terminate);
}

void handle_message(PlayerState &state, GstMessage *message)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        g_printerr("Error received from element %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                   error->message);
        g_printerr("Debugging information: %s\n", debug != nullptr ? debug : "none");
        g_clear_error(&error);
        g_free(debug);
        state.terminate = true;
        break;
    }
    case GST_MESSAGE_EOS:
        // In loop mode the restart comes with the next bus silence.
        if (!control_has('1')) {
            state.terminate = true;
        }
        break;
    case GST_MESSAGE_STATE_CHANGED: {
        GstState old_state = GST_STATE_VOID_PENDING;
        GstState new_state = GST_STATE_VOID_PENDING;
        GstState pending_state = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, &old_state, &new_state, &pending_state);
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(state.playbin) && new_state == GST_STATE_PLAYING) {
            wait_for_play_through(state);
        }
        break;
    }
    case GST_MESSAGE_DURATION_CHANGED:
        break;
    default:
        g_printerr("Unexpected message received.\n");
        break;
    }
}

void restart_from_beginning(PlayerState &state)
{
    // A start of GST_CLOCK_TIME_NONE with GST_SEEK_TYPE_SET means the beginning of the stream.
    if (!gst_element_seek(state.playbin, 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
                          static_cast<gint64>(GST_CLOCK_TIME_NONE), GST_SEEK_TYPE_NONE,
                          static_cast<gint64>(GST_CLOCK_TIME_NONE))) {
        g_print("Seek failed!\n");
    }
}
