// The outputs: where the picture goes on a board with no display server.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <string>
#include <vector>

// One of the modes a connector lists.
struct DisplayMode {
    int width = 0;
    int height = 0;
    double rate = 0; // frames a second
    bool interlaced = false;
};

// The screen the picture goes to through KMS: a DRM device with a connector that is connected.
struct KmsScreen {
    int fd = -1;           // the DRM device, open for the whole run; -1 where there is none
    std::string device;    // its node, e.g. /dev/dri/card0
    std::string driver;    // the kernel driver's name, e.g. vc4, virtio_gpu
    guint32 connector = 0; // the connected connector's id
    int width = 0;         // its preferred mode
    int height = 0;
    bool vblank = true;             // the driver reports vertical blanks
    std::vector<DisplayMode> modes; // as the connector lists them
    std::size_t preferred = 0;      // the preferred one among them
};

// The mode the screen is set to for a clip of clip_width x clip_height at clip_rate frames a
// second (0 where unknown), from the connector's `modes` and its preferred one (an index into
// them). `setting` is VIDEO_MODE: "preferred"; "WIDTHxHEIGHT" or "WIDTHxHEIGHT@RATE", a listed
// mode of that size (the rate nearest RATE, within 1 Hz); empty, the default: the mode of the
// clip's size at a rate of its family (a whole multiple of it: 50 Hz for 25 frames, 59.94 or
// 60 Hz for 29.97 or 30), else the smallest mode that holds the clip, never larger than the
// preferred one, which is taken where none holds it. Interlaced modes are never the default.
// -1 where the setting cannot be read or names no listed mode.
int choose_display_mode(const std::vector<DisplayMode> &modes, std::size_t preferred, int clip_width,
                        int clip_height, double clip_rate, const std::string &setting);

// Marks a plug-in feature the player took out of the framework's automatic choice (its rank
// set to none): installed all the same, so that what a person is told to install stays true.
constexpr const char *RANKED_OUT_BY_PLAYER = "headless-player-ranked-out";

// True where no display server is named (no DISPLAY, no WAYLAND_DISPLAY) and the user ranks
// no plug-ins (GST_PLUGIN_FEATURE_RANK): the video output is then the player's to choose.
bool video_output_is_ours();

// Where the video output is ours to choose, finds the first DRM device with a connected
// connector. False, with `screen` untouched, where there is none or the framework's own choice
// is kept.
bool find_kms_screen(KmsScreen &screen);

// A video sink for playbin that fills `screen` through kmssink, or null (said) where kmssink is
// not installed. It does not take the descriptor over: release_kms_screen closes it. At the
// first clip's caps the screen's mode is chosen for it (choose_display_mode, with VIDEO_MODE
// from the environment, for the clip's own size as the decoder gives it) and said; later clips
// are scaled to that mode. `screen` must outlive the sink.
GstElement *kms_video_sink(const KmsScreen &screen);

// Makes `output` (kms_video_sink's) playbin's video sink, with playbin's own conversion and
// scaling left out: the output's bin does them, from the clip's own caps.
void play_into_kms_output(GstElement *playbin, GstElement *output);

// After playbin has been back in READY (a switch to new content): kmssink lets go of the
// device it was given as it stops, keeping the driver's name it found there, and would open the
// card anew by that name; it is given the screen's descriptor again where it holds none.
void keep_kms_screen(GstElement *playbin, const KmsScreen &screen);

// Closes the DRM device once playbin has reached NULL.
void release_kms_screen(KmsScreen &screen);

// When an error comes from the video sink (or an element inside it), says at once that no
// picture is shown, with the sink's own words. True when it did.
bool say_video_sink_error(GstMessage *error_message);

// The frames the video sink has shown and dropped since its last flush or start (its "stats":
// GstBaseSink's rendered and dropped), added to `shown` and `dropped`. False, with nothing
// added, where playbin has no video sink that counts.
bool add_video_sink_counts(GstElement *playbin, guint64 &shown, guint64 &dropped);
