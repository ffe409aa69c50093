#include "outputs.h"

#include <fcntl.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

bool set_in_environment(const char *name)
{
    const char *value = g_getenv(name);
    return value != nullptr && *value != '\0';
}

// The connector's preferred mode, or its first where it names none.
const drmModeModeInfo *preferred_mode(const drmModeConnector *connector)
{
    for (int i = 0; i < connector->count_modes; ++i) {
        if ((connector->modes[i].type & DRM_MODE_TYPE_PREFERRED) != 0) {
            return &connector->modes[i];
        }
    }
    return connector->count_modes > 0 ? &connector->modes[0] : nullptr;
}

// A mode as choose_display_mode takes it.
DisplayMode display_mode(const drmModeModeInfo &info)
{
    DisplayMode mode;
    mode.width = info.hdisplay;
    mode.height = info.vdisplay;
    const double scans = static_cast<double>(info.htotal) * info.vtotal * (info.vscan > 1 ? info.vscan : 1);
    mode.rate = scans > 0 ? info.clock * 1000.0 / scans : info.vrefresh;
    mode.interlaced = (info.flags & DRM_MODE_FLAG_INTERLACE) != 0;
    if (mode.interlaced) {
        mode.rate *= 2; // fields a second
    }
    return mode;
}

// The first connected connector with a mode on the device; false where there is none.
bool connected_connector(int fd, KmsScreen &screen)
{
    drmModeRes *resources = drmModeGetResources(fd);
    if (resources == nullptr) {
        return false; // a render-only device, or no KMS at all
    }
    bool found = false;
    for (int i = 0; i < resources->count_connectors && !found; ++i) {
        drmModeConnector *connector = drmModeGetConnector(fd, resources->connectors[i]);
        if (connector == nullptr) {
            continue;
        }
        const drmModeModeInfo *mode = preferred_mode(connector);
        if (connector->connection == DRM_MODE_CONNECTED && mode != nullptr) {
            screen.connector = connector->connector_id;
            screen.width = mode->hdisplay;
            screen.height = mode->vdisplay;
            screen.modes.clear();
            for (int m = 0; m < connector->count_modes; ++m) {
                screen.modes.push_back(display_mode(connector->modes[m]));
            }
            screen.preferred = static_cast<std::size_t>(mode - connector->modes);
            found = true;
        }
        drmModeFreeConnector(connector);
    }
    drmModeFreeResources(resources);
    return found;
}

std::string driver_of(int fd)
{
    drmVersion *version = drmGetVersion(fd);
    std::string name = version != nullptr && version->name != nullptr ? version->name : "";
    drmFreeVersion(version);
    return name;
}

// True when `element` or one of the bins it sits in was made by a video sink's factory.
bool inside_video_sink(GstObject *object)
{
    for (; object != nullptr; object = GST_OBJECT_PARENT(object)) {
        if (!GST_IS_ELEMENT(object)) {
            continue;
        }
        GstElementFactory *factory = gst_element_get_factory(GST_ELEMENT(object));
        const gchar *klass = factory != nullptr
                                 ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS)
                                 : nullptr;
        if (klass != nullptr && std::strstr(klass, "Sink") != nullptr &&
            std::strstr(klass, "Video") != nullptr) {
            return true;
        }
    }
    return false;
}

// The size the frames are scaled to, through the capsfilter before kmssink: kmssink sets the
// first mode it lists of the size its caps have.
void set_screen_size(GstElement *screen_size, int width, int height)
{
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT,
                                        height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(screen_size, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

// The mode kmssink sets for a size: the first listed of it.
const DisplayMode &mode_set_for(const KmsScreen &screen, std::size_t chosen)
{
    for (const DisplayMode &mode : screen.modes) {
        if (mode.width == screen.modes[chosen].width && mode.height == screen.modes[chosen].height) {
            return mode;
        }
    }
    return screen.modes[chosen];
}

// At the first clip's caps: the mode for it, set as the size the frames are scaled to, said.
// Once only: a later clip of another size keeps the mode (a change of mode blanks a TV).
GstPadProbeReturn choose_mode_at_caps(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) {
        return GST_PAD_PROBE_OK;
    }
    const KmsScreen &screen = *static_cast<const KmsScreen *>(data);
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure *clip = gst_caps_get_structure(caps, 0);
    int width = 0;
    int height = 0;
    int rate_n = 0;
    int rate_d = 1;
    gst_structure_get_int(clip, "width", &width);
    gst_structure_get_int(clip, "height", &height);
    int aspect_n = 1;
    int aspect_d = 1;
    if (gst_structure_get_fraction(clip, "pixel-aspect-ratio", &aspect_n, &aspect_d) && aspect_n > 0 &&
        aspect_d > 0 && aspect_n != aspect_d) {
        // The screen's pixels are square: a clip of other pixels is shown at its picture's width.
        width = static_cast<int>(
            gst_util_uint64_scale_int_round(static_cast<guint64>(width), aspect_n, aspect_d));
    }
    if (!gst_structure_get_fraction(clip, "framerate", &rate_n, &rate_d) || rate_d == 0) {
        rate_n = 0;
        rate_d = 1;
    }
    const char *set = g_getenv("VIDEO_MODE");
    const std::string setting = set != nullptr ? set : "";
    const double clip_rate = static_cast<double>(rate_n) / rate_d;
    int chosen = choose_display_mode(screen.modes, screen.preferred, width, height, clip_rate, setting);
    if (chosen < 0 && !setting.empty()) {
        g_printerr("VIDEO_MODE=%s names no mode of this screen: the mode is chosen for the clip.\n",
                   setting.c_str());
        chosen = choose_display_mode(screen.modes, screen.preferred, width, height, clip_rate, "");
    }
    if (chosen < 0) {
        return GST_PAD_PROBE_REMOVE; // no mode listed: the preferred size stands
    }
    const DisplayMode &mode = mode_set_for(screen, static_cast<std::size_t>(chosen));
    GstElement *bin = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(GST_PAD_PARENT(pad))));
    if (bin != nullptr) {
        GstElement *screen_size = gst_bin_get_by_name(GST_BIN(bin), "kms-screen-size");
        if (screen_size != nullptr) {
            set_screen_size(screen_size, mode.width, mode.height);
            gst_object_unref(screen_size);
        }
        gst_object_unref(bin);
    }
    g_print("Video output: kmssink on %s (%s), connector %u, %dx%d at %.2f Hz (for %dx%d at %.2f frames a "
            "second; the screen prefers %dx%d)\n",
            screen.device.c_str(), screen.driver.c_str(), screen.connector, mode.width, mode.height,
            mode.rate, width, height, clip_rate, screen.width, screen.height);
    return GST_PAD_PROBE_REMOVE;
}

// A screen's rate suits a clip's when it shows each frame a whole number of times.
bool rate_of_family(double screen_rate, double clip_rate)
{
    if (clip_rate <= 0) {
        return true; // unknown: any rate will do
    }
    const double times = screen_rate / clip_rate;
    const double whole = std::round(times);
    return whole >= 1 && std::fabs(times - whole) < 0.005 * times;
}

// VIDEO_MODE's "WIDTHxHEIGHT" or "WIDTHxHEIGHT@RATE"; false for anything else.
bool read_mode_setting(const std::string &setting, int &width, int &height, double &rate)
{
    char rest = '\0';
    rate = 0;
    if (std::sscanf(setting.c_str(), "%dx%d@%lf%c", &width, &height, &rate, &rest) == 3) {
        return width > 0 && height > 0 && rate > 0;
    }
    return std::sscanf(setting.c_str(), "%dx%d%c", &width, &height, &rest) == 2 && width > 0 && height > 0;
}

int named_mode(const std::vector<DisplayMode> &modes, const std::string &setting)
{
    int width = 0;
    int height = 0;
    double rate = 0;
    if (!read_mode_setting(setting, width, height, rate)) {
        return -1;
    }
    int chosen = -1;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const DisplayMode &mode = modes[i];
        if (mode.width != width || mode.height != height) {
            continue;
        }
        const double off = std::fabs(mode.rate - rate);
        if (rate > 0 && off > 1.0) {
            continue;
        }
        if (chosen < 0 ||
            (rate > 0 && off < std::fabs(modes[static_cast<std::size_t>(chosen)].rate - rate))) {
            chosen = static_cast<int>(i);
        }
    }
    return chosen;
}

// Of two modes that both hold the clip, the one to prefer: the smaller, then the one of the
// clip's rate family, then the one listed first (a driver lists its best first).
bool better_fit(const DisplayMode &mode, const DisplayMode &than, double clip_rate)
{
    const long area = static_cast<long>(mode.width) * mode.height;
    const long than_area = static_cast<long>(than.width) * than.height;
    if (area != than_area) {
        return area < than_area;
    }
    return rate_of_family(mode.rate, clip_rate) && !rate_of_family(than.rate, clip_rate);
}

} // namespace

int choose_display_mode(const std::vector<DisplayMode> &modes, std::size_t preferred, int clip_width,
                        int clip_height, double clip_rate, const std::string &setting)
{
    if (preferred >= modes.size()) {
        return -1;
    }
    if (setting == "preferred") {
        return static_cast<int>(preferred);
    }
    if (!setting.empty()) {
        return named_mode(modes, setting);
    }
    const DisplayMode &most = modes[preferred];
    int chosen = -1;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const DisplayMode &mode = modes[i];
        const bool holds = mode.width >= clip_width && mode.height >= clip_height;
        const bool within = mode.width <= most.width && mode.height <= most.height;
        if (!holds || !within || mode.interlaced) {
            continue;
        }
        if (chosen < 0 || better_fit(mode, modes[static_cast<std::size_t>(chosen)], clip_rate)) {
            chosen = static_cast<int>(i);
        }
    }
    return chosen >= 0 ? chosen : static_cast<int>(preferred);
}

bool video_output_is_ours()
{
    // A desktop's own sinks, and a choice the user ranks, are the framework's to make.
    return !set_in_environment("DISPLAY") && !set_in_environment("WAYLAND_DISPLAY") &&
           !set_in_environment("GST_PLUGIN_FEATURE_RANK");
}

bool find_kms_screen(KmsScreen &screen)
{
    if (!video_output_is_ours()) {
        return false;
    }
    for (int card = 0; card < 16; ++card) {
        const std::string device = "/dev/dri/card" + std::to_string(card);
        const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        KmsScreen found;
        if (connected_connector(fd, found)) {
            found.fd = fd;
            found.device = device;
            found.driver = driver_of(fd);
            screen = found;
            return true;
        }
        close(fd);
    }
    return false;
}

GstElement *kms_video_sink(const KmsScreen &screen)
{
    GstElement *sink = gst_element_factory_make("kmssink", "kms-video-sink");
    if (sink == nullptr) {
        g_printerr("No video output through KMS on %s: kmssink is not installed "
                   "(gstreamer1.0-plugins-bad).\n",
                   screen.device.c_str());
        return nullptr;
    }
    // The mode is set on the connected connector's CRTC, so the console's framebuffer never
    // shows, and each frame is put on the screen by a page flip, which every KMS driver
    // completes (one with no vertical blank interrupts, as virtio_gpu, at once). A frame at the
    // mode's own size fills the primary plane without scaling, which not every driver's planes
    // can do; the frames are scaled to it beforehand, their shape kept with black borders.
    g_object_set(sink, "fd", screen.fd, "connector-id", static_cast<gint>(screen.connector),
                 "force-modesetting", TRUE, "can-scale", FALSE, nullptr);
    // The bin deinterlaces, converts and scales itself (playbin told to leave the frames as the
    // decoder made them, play_into_kms_output), so that the caps at its input are the clip's own
    // and tell the mode to choose before the size after the scaler is settled; until then, the
    // preferred mode's. Each of them passes a frame on untouched where it has nothing to do.
    const char *const factories[] = {"deinterlace", "videoconvert", "videoscale", "capsfilter"};
    const char *const names[] = {"kms-deinterlace", "kms-convert", "kms-scale", "kms-screen-size"};
    GstElement *bin = gst_bin_new("kms-output");
    GstElement *first = nullptr;
    GstElement *last = nullptr;
    for (std::size_t i = 0; i < G_N_ELEMENTS(factories); ++i) {
        GstElement *element = gst_element_factory_make(factories[i], names[i]);
        if (element == nullptr && i == 0) {
            continue; // no deinterlacer installed: interlaced clips are shown as they come
        }
        if (element == nullptr) {
            gst_object_unref(bin);
            gst_object_unref(sink);
            return nullptr;
        }
        gst_bin_add(GST_BIN(bin), element);
        if (last != nullptr) {
            gst_element_link(last, element);
        } else {
            first = element;
        }
        last = element;
    }
    set_screen_size(last, screen.width, screen.height);
    gst_bin_add(GST_BIN(bin), sink);
    gst_element_link(last, sink);
    GstPad *input = gst_element_get_static_pad(first, "sink");
    gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, choose_mode_at_caps,
                      const_cast<KmsScreen *>(&screen), nullptr);
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", input));
    gst_object_unref(input);
    return bin;
}

void play_into_kms_output(GstElement *playbin, GstElement *output)
{
    // playbin's own converter and scaler would scale the clip to the first size the output
    // offers, the preferred mode's, before the output has seen the clip. Native video leaves
    // them out; soft colour balance, which nothing here sets, would add a converter all the same.
    GParamSpec *property = g_object_class_find_property(G_OBJECT_GET_CLASS(playbin), "flags");
    guint flags = 0;
    g_object_get(playbin, "flags", &flags, nullptr);
    GFlagsClass *play_flags = G_FLAGS_CLASS(g_type_class_ref(property->value_type));
    if (const GFlagsValue *native = g_flags_get_value_by_nick(play_flags, "native-video")) {
        flags |= native->value;
    }
    if (const GFlagsValue *balance = g_flags_get_value_by_nick(play_flags, "soft-colorbalance")) {
        flags &= ~balance->value;
    }
    g_type_class_unref(play_flags);
    g_object_set(playbin, "flags", flags, "video-sink", output, nullptr);
}

void keep_kms_screen(GstElement *playbin, const KmsScreen &screen)
{
    if (screen.fd < 0) {
        return;
    }
    GstElement *output = nullptr;
    g_object_get(playbin, "video-sink", &output, nullptr);
    if (output == nullptr) {
        return;
    }
    GstElement *sink = GST_IS_BIN(output) ? gst_bin_get_by_name(GST_BIN(output), "kms-video-sink") : nullptr;
    if (sink != nullptr) {
        gint held = -1;
        g_object_get(sink, "fd", &held, nullptr);
        if (held < 0) {
            // Its first start named the driver it found on the descriptor, and a sink with a
            // driver's name refuses a descriptor and opens the card by that name instead, which
            // the service may not: the name is let go of first.
            g_object_set(sink, "driver-name", nullptr, "bus-id", nullptr, "fd", screen.fd, nullptr);
        }
        gst_object_unref(sink);
    }
    gst_object_unref(output);
}

void release_kms_screen(KmsScreen &screen)
{
    if (screen.fd >= 0) {
        close(screen.fd);
        screen.fd = -1;
    }
}

bool say_video_sink_error(GstMessage *error_message)
{
    if (!inside_video_sink(GST_MESSAGE_SRC(error_message))) {
        return false;
    }
    GError *error = nullptr;
    gst_message_parse_error(error_message, &error, nullptr);
    g_printerr("No video output: %s says: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(error_message)),
               error->message);
    g_clear_error(&error);
    return true;
}

namespace {

// The first element at or inside `element` that is a sink and counts its frames. The fake sink
// the framework plays into where no output could be had shows nothing: it is not one.
GstElement *counting_sink(GstElement *element)
{
    if (std::strcmp(GST_OBJECT_NAME(element), "fake-video-sink") == 0) {
        return nullptr;
    }
    if (GST_IS_BIN(element)) {
        GstIterator *children = gst_bin_iterate_sinks(GST_BIN(element));
        GstElement *found = nullptr;
        GValue child = G_VALUE_INIT;
        while (found == nullptr && gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
            found = counting_sink(GST_ELEMENT(g_value_get_object(&child)));
            g_value_reset(&child);
        }
        g_value_unset(&child);
        gst_iterator_free(children);
        return found;
    }
    if (GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK) &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(element), "stats") != nullptr) {
        return GST_ELEMENT(gst_object_ref(element));
    }
    return nullptr;
}

} // namespace

bool add_video_sink_counts(GstElement *playbin, guint64 &shown, guint64 &dropped)
{
    GstElement *output = nullptr;
    g_object_get(playbin, "video-sink", &output, nullptr);
    if (output == nullptr) {
        return false;
    }
    GstElement *sink = counting_sink(output);
    gst_object_unref(output);
    if (sink == nullptr) {
        return false;
    }
    GstStructure *stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    gst_object_unref(sink);
    if (stats == nullptr) {
        return false;
    }
    guint64 rendered = 0;
    guint64 lost = 0;
    const bool counted = gst_structure_get_uint64(stats, "rendered", &rendered) &&
                         gst_structure_get_uint64(stats, "dropped", &lost);
    gst_structure_free(stats);
    if (counted) {
        shown += rendered;
        dropped += lost;
    }
    return counted;
}
