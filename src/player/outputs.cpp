#include "outputs.h"

#include <fcntl.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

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

} // namespace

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
    GstElement *screen_size = gst_element_factory_make("capsfilter", "kms-screen-size");
    GstCaps *caps =
        gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, screen.width, "height", G_TYPE_INT,
                            screen.height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(screen_size, "caps", caps, nullptr);
    gst_caps_unref(caps);

    GstElement *bin = gst_bin_new("kms-output");
    gst_bin_add_many(GST_BIN(bin), screen_size, sink, nullptr);
    gst_element_link(screen_size, sink);
    GstPad *input = gst_element_get_static_pad(screen_size, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", input));
    gst_object_unref(input);
    g_print("Video output: kmssink on %s (%s), connector %u, %dx%d\n", screen.device.c_str(),
            screen.driver.c_str(), screen.connector, screen.width, screen.height);
    return bin;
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
