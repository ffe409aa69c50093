// The framework's own share of a stop: plays MEDIA with a playbin of its own and prints the
// milliseconds that setting it to NULL and releasing it take, half a second into playback.
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: shutdown_floor ABSOLUTE_PATH\n");
        return 2;
    }
    GstElement *playbin = gst_element_factory_make("playbin", "playbin");
    gchar *uri = playbin != nullptr ? g_filename_to_uri(argv[1], nullptr, nullptr) : nullptr;
    if (uri == nullptr) {
        std::fprintf(stderr, "shutdown_floor: no playbin, or not an absolute path\n");
        return 1;
    }
    g_object_set(playbin, "uri", uri, nullptr);
    g_free(uri);
    gst_element_set_state(playbin, GST_STATE_PLAYING);
    GstState state = GST_STATE_NULL;
    if (gst_element_get_state(playbin, &state, nullptr, 10 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS ||
        state != GST_STATE_PLAYING) {
        std::fprintf(stderr, "shutdown_floor: did not reach PLAYING\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
    const auto end = std::chrono::steady_clock::now();
    std::printf("%.1f\n", std::chrono::duration<double, std::milli>(end - start).count());
    return 0;
}
