// The outputs: where the picture goes on a board with no display server.
#pragma once

#include <gst/gst.h>

#include <string>

// The screen the picture goes to through KMS: a DRM device with a connector that is connected.
struct KmsScreen {
    int fd = -1;           // the DRM device, open for the whole run; -1 where there is none
    std::string device;    // its node, e.g. /dev/dri/card0
    std::string driver;    // the kernel driver's name, e.g. vc4, virtio_gpu
    guint32 connector = 0; // the connected connector's id
    int width = 0;         // its preferred mode
    int height = 0;
    bool vblank = true; // the driver reports vertical blanks
};

// True where no display server is named (no DISPLAY, no WAYLAND_DISPLAY) and the user ranks
// no plug-ins (GST_PLUGIN_FEATURE_RANK): the video output is then the player's to choose.
bool video_output_is_ours();

// Where the video output is ours to choose, finds the first DRM device with a connected
// connector. False, with `screen` untouched, where there is none or the framework's own choice
// is kept.
bool find_kms_screen(KmsScreen &screen);

// A video sink for playbin that fills `screen` through kmssink, or null (said) where kmssink is
// not installed. It does not take the descriptor over: release_kms_screen closes it.
GstElement *kms_video_sink(const KmsScreen &screen);

// Closes the DRM device once playbin has reached NULL.
void release_kms_screen(KmsScreen &screen);

// When an error comes from the video sink (or an element inside it), says at once that no
// picture is shown, with the sink's own words. True when it did.
bool say_video_sink_error(GstMessage *error_message);
