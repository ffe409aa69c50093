// The outputs: an error is said as no picture only where it comes from the video sink.
#include "outputs.h"
#include "test_files.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A test double with a video sink's class, as kmssink or glimagesink have: the suite's own
// plug-ins hold no output sink.
struct TestVideoSink {
    GstBin parent;
};
struct TestVideoSinkClass {
    GstBinClass parent_class;
};
G_DEFINE_TYPE(TestVideoSink, test_video_sink, GST_TYPE_BIN)
void test_video_sink_class_init(TestVideoSinkClass *klass)
{
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Test video sink", "Sink/Video",
                                          "Stands in for a video sink", "headless-player");
}
void test_video_sink_init(TestVideoSink * /*sink*/) {}

GstMessage *error_from(GstElement *element)
{
    GError *error =
        g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "Could not set DRM CRTC");
    GstMessage *message = gst_message_new_error(GST_OBJECT(element), error, nullptr);
    g_error_free(error);
    return message;
}

TEST(VideoSinkError, IsSaidOnlyFromTheVideoSinkOrAnElementInsideIt)
{
    static bool registered =
        gst_element_register(nullptr, "testvideosink", GST_RANK_NONE, test_video_sink_get_type());
    ASSERT_TRUE(registered);
    GstElement *pipeline = gst_pipeline_new("pipeline");
    GstElement *video = gst_element_factory_make("testvideosink", "video");
    GstElement *inside = gst_element_factory_make("identity", "inside");
    GstElement *other = gst_element_factory_make("fakesink", "other");
    ASSERT_NE(video, nullptr);
    gst_bin_add(GST_BIN(video), inside);
    gst_bin_add_many(GST_BIN(pipeline), video, other, nullptr);
    struct {
        GstElement *source;
        bool said;
    } const cases[] = {{video, true}, {inside, true}, {other, false}, {pipeline, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(GST_OBJECT_NAME(c.source));
        testing::internal::CaptureStderr();
        GstMessage *message = error_from(c.source);
        EXPECT_EQ(say_video_sink_error(message), c.said);
        gst_message_unref(message);
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.said) {
            EXPECT_EQ(said, std::string("No video output: ") + GST_OBJECT_NAME(c.source) +
                                " says: Could not set DRM CRTC\n");
        } else {
            EXPECT_EQ(said, "");
        }
    }
    gst_object_unref(pipeline);
}

// A desktop's sinks and a choice the user ranks are the framework's; no screen is looked for.
TEST(KmsScreen, IsNotLookedForUnderADisplayServerOrTheUsersRanks)
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "GST_PLUGIN_FEATURE_RANK"}) {
        SCOPED_TRACE(name);
        const char *before = std::getenv(name);
        const std::string kept = before != nullptr ? before : "";
        setenv(name, "x", 1);
        KmsScreen screen;
        EXPECT_FALSE(find_kms_screen(screen));
        EXPECT_EQ(screen.fd, -1);
        if (before != nullptr) {
            setenv(name, kept.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
}

// A TV's list: 4K preferred first, as drivers list them, then the smaller modes and an
// interlaced one.
const std::vector<DisplayMode> tv_modes = {
    {3840, 2160, 60, false},    // 0, preferred
    {3840, 2160, 30, false},    // 1
    {1920, 1080, 60, false},    // 2
    {1920, 1080, 59.94, false}, // 3
    {1920, 1080, 50, false},    // 4
    {1920, 1080, 24, false},    // 5
    {1920, 1080, 60, true},     // 6, interlaced
    {1280, 720, 60, false},     // 7
    {1280, 720, 50, false},     // 8
    {720, 576, 50, false},      // 9
    {640, 480, 60, false},      // 10
};
// A monitor that prefers 1920x1080 and lists larger modes too.
const std::vector<DisplayMode> monitor_modes = {
    {2560, 1440, 60, false}, // 0
    {1920, 1080, 60, false}, // 1, preferred
    {1280, 1024, 60, false}, // 2
    {1024, 768, 60, false},  // 3
};

TEST(DisplayMode, IsChosenForTheClipAndTheSetting)
{
    struct {
        const char *what;
        const std::vector<DisplayMode> *modes;
        std::size_t preferred;
        int width;
        int height;
        double rate;
        const char *setting;
        int chosen;
    } const cases[] = {
        {"a 1080p clip at 60: its size and rate", &tv_modes, 0, 1920, 1080, 60, "", 2},
        {"at 29.97: 59.94 and 60 both of its family, the first listed", &tv_modes, 0, 1920, 1080, 29.97, "",
         2},
        {"at 25: 50 Hz", &tv_modes, 0, 1920, 1080, 25, "", 4},
        {"at 23.976: 24 Hz", &tv_modes, 0, 1920, 1080, 23.976, "", 5},
        {"at an unknown rate: the first of its size", &tv_modes, 0, 1920, 1080, 0, "", 2},
        {"720p at 50", &tv_modes, 0, 1280, 720, 50, "", 8},
        {"720p at 15: 60 Hz, a whole multiple", &tv_modes, 0, 1280, 720, 15, "", 7},
        {"PAL at 25", &tv_modes, 0, 720, 576, 25, "", 9},
        {"1440x1080 at 25: the smallest that holds it, at 50", &tv_modes, 0, 1440, 1080, 25, "", 4},
        {"800x600 at 30: the smallest that holds it, 720p at 60", &tv_modes, 0, 800, 600, 30, "", 7},
        {"a tiny clip: the smallest mode", &tv_modes, 0, 320, 240, 30, "", 10},
        {"a 4K clip at 30: 60 and 30 Hz both of its family, the first listed", &tv_modes, 0, 3840, 2160, 30,
         "", 0},
        {"a 4K clip at 25: none of its family, the first of its size", &tv_modes, 0, 3840, 2160, 25, "", 0},
        {"1024x768 at 30: its size at 60 Hz", &monitor_modes, 1, 1024, 768, 30, "", 3},
        {"larger than any mode: the preferred", &tv_modes, 0, 7680, 4320, 30, "", 0},
        {"never larger than the preferred", &monitor_modes, 1, 2560, 1440, 60, "", 1},
        {"a clip of the preferred's size", &monitor_modes, 1, 1920, 1080, 60, "", 1},
        {"a clip shorter than a mode but wider", &monitor_modes, 1, 1100, 700, 60, "", 2},
        {"setting: preferred", &tv_modes, 0, 1920, 1080, 60, "preferred", 0},
        {"setting: a size", &tv_modes, 0, 1920, 1080, 60, "1280x720", 7},
        {"setting: a size and a rate", &tv_modes, 0, 1920, 1080, 60, "1920x1080@50", 4},
        {"setting: 59.94, the nearest", &tv_modes, 0, 1920, 1080, 60, "1920x1080@59.94", 3},
        {"setting: a size larger than the preferred, the owner's choice", &monitor_modes, 1, 640, 480, 60,
         "2560x1440", 0},
        {"setting: a size not listed", &tv_modes, 0, 1920, 1080, 60, "1366x768", -1},
        {"setting: a rate not listed", &tv_modes, 0, 1920, 1080, 60, "1920x1080@75", -1},
        {"setting: not a mode", &tv_modes, 0, 1920, 1080, 60, "1080p", -1},
        {"setting: trailing words", &tv_modes, 0, 1920, 1080, 60, "1920x1080 please", -1},
        {"no preferred mode listed", &tv_modes, 99, 1920, 1080, 60, "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(choose_display_mode(*c.modes, c.preferred, c.width, c.height, c.rate, c.setting), c.chosen);
    }
}

// Stands in for kmssink, which needs a DRM device: a bin with kmssink's properties around a
// fake sink, whose caps tell the size the frames reach the screen at.
struct TestKmsSink {
    GstBin parent;
};
struct TestKmsSinkClass {
    GstBinClass parent_class;
};
G_DEFINE_TYPE(TestKmsSink, test_kms_sink, GST_TYPE_BIN)
void test_kms_sink_set_property(GObject * /*object*/, guint /*id*/, const GValue * /*value*/,
                                GParamSpec * /*property*/)
{
}
void test_kms_sink_get_property(GObject * /*object*/, guint /*id*/, GValue * /*value*/,
                                GParamSpec * /*property*/)
{
}
void test_kms_sink_class_init(TestKmsSinkClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = test_kms_sink_set_property;
    object_class->get_property = test_kms_sink_get_property;
    g_object_class_install_property(object_class, 1,
                                    g_param_spec_int("fd", "", "", -1, G_MAXINT, -1, G_PARAM_READWRITE));
    g_object_class_install_property(
        object_class, 2, g_param_spec_int("connector-id", "", "", -1, G_MAXINT, -1, G_PARAM_READWRITE));
    g_object_class_install_property(
        object_class, 3, g_param_spec_boolean("force-modesetting", "", "", FALSE, G_PARAM_READWRITE));
    g_object_class_install_property(object_class, 4,
                                    g_param_spec_boolean("can-scale", "", "", TRUE, G_PARAM_READWRITE));
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Test KMS sink", "Sink/Video",
                                          "Stands in for kmssink", "headless-player");
}
void test_kms_sink_init(TestKmsSink *sink)
{
    GstElement *inside = gst_element_factory_make("fakesink", "screen");
    g_object_set(inside, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(sink), inside);
    GstPad *pad = gst_element_get_static_pad(inside, "sink");
    gst_element_add_pad(GST_ELEMENT(sink), gst_ghost_pad_new("sink", pad));
    gst_object_unref(pad);
}

// Plays one frame of WIDTHxHEIGHT at 25 frames a second, its pixels' shape `aspect_n` by
// `aspect_d`, into `sink` (PAUSED, prerolled); the size the frame reached the screen at, or 0x0.
std::string size_on_screen(GstElement *pipeline, GstElement *sink, int width, int height, int aspect_n = 1,
                           int aspect_d = 1)
{
    GstElement *source = gst_element_factory_make("videotestsrc", nullptr);
    GstElement *clip = gst_element_factory_make("capsfilter", nullptr);
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT,
                                        height, "framerate", GST_TYPE_FRACTION, 25, 1, "pixel-aspect-ratio",
                                        GST_TYPE_FRACTION, aspect_n, aspect_d, nullptr);
    g_object_set(clip, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(source, "num-buffers", 1, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, clip, nullptr);
    gst_element_link_many(source, clip, sink, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
    std::string size = "0x0";
    GstElement *screen = gst_bin_get_by_name(GST_BIN(sink), "screen");
    GstPad *pad = gst_element_get_static_pad(screen, "sink");
    GstCaps *reached = gst_pad_get_current_caps(pad);
    if (reached != nullptr) {
        int w = 0;
        int h = 0;
        gst_structure_get_int(gst_caps_get_structure(reached, 0), "width", &w);
        gst_structure_get_int(gst_caps_get_structure(reached, 0), "height", &h);
        size = std::to_string(w) + "x" + std::to_string(h);
        gst_caps_unref(reached);
    }
    gst_object_unref(pad);
    gst_object_unref(screen);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_element_unlink(clip, sink);
    gst_bin_remove_many(GST_BIN(pipeline), source, clip, nullptr);
    return size;
}

// The KMS output takes its mode at the first clip's caps, as VIDEO_MODE says or for the clip,
// says it in its "Video output:" line, and keeps it for a clip of another size after it.
TEST(KmsOutput, TakesTheModeForTheFirstClipAndKeepsIt)
{
    static bool registered =
        gst_element_register(nullptr, "kmssink", GST_RANK_NONE, test_kms_sink_get_type());
    ASSERT_TRUE(registered);
    KmsScreen screen;
    screen.device = "/dev/dri/card9";
    screen.driver = "test";
    screen.connector = 7;
    screen.modes = tv_modes;
    screen.preferred = 0;
    screen.width = 3840;
    screen.height = 2160;
    struct {
        const char *setting;
        const char *first;
        const char *said;
        bool unknown; // the setting names no mode of the screen: said, and the default taken
    } const cases[] = {
        {"", "1920x1080", "1920x1080 at 60.00 Hz", false}, // kmssink sets the first mode listed of a size
        {"preferred", "3840x2160", "3840x2160 at 60.00 Hz", false},
        {"1280x720", "1280x720", "1280x720 at 60.00 Hz", false},
        {"1366x768", "1920x1080", "1920x1080 at 60.00 Hz", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("VIDEO_MODE=") + c.setting);
        setenv("VIDEO_MODE", c.setting, 1);
        GstElement *pipeline = gst_pipeline_new(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        GstElement *sink = kms_video_sink(screen);
        ASSERT_NE(sink, nullptr);
        gst_bin_add(GST_BIN(pipeline), sink);
        EXPECT_EQ(size_on_screen(pipeline, sink, 1920, 1080), c.first);
        EXPECT_EQ(size_on_screen(pipeline, sink, 640, 480), c.first) << "a switch changed the mode";
        std::fflush(stdout);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.unknown ? std::string("VIDEO_MODE=") + c.setting +
                                  " names no mode of this screen: the mode is chosen for the clip.\n"
                            : "");
        EXPECT_EQ(said, std::string("Video output: kmssink on /dev/dri/card9 (test), connector 7, ") +
                            c.said +
                            " (for 1920x1080 at 25.00 frames a second; the screen prefers 3840x2160)\n");
        gst_object_unref(pipeline);
    }
    unsetenv("VIDEO_MODE");
}

// A picture of WIDTHxHEIGHT in a PNG file at `path`, made with the framework's own elements.
void make_picture(const std::string &path, int width, int height)
{
    const std::string description =
        "videotestsrc num-buffers=1 ! video/x-raw,width=" + std::to_string(width) +
        ",height=" + std::to_string(height) + " ! pngenc ! filesink location=" + path;
    GstElement *maker = gst_parse_launch(description.c_str(), nullptr);
    ASSERT_NE(maker, nullptr);
    gst_element_set_state(maker, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(maker);
    GstMessage *end = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(maker, GST_STATE_NULL);
    gst_object_unref(maker);
}

// The memory of the first frame that passed a pad (not dereferenced: only compared).
GstPadProbeReturn note_memory(GstPad * /*pad*/, GstPadProbeInfo *info, gpointer data)
{
    auto *seen = static_cast<const void **>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (*seen == nullptr && gst_buffer_n_memory(buffer) > 0) {
        *seen = gst_buffer_peek_memory(buffer, 0);
    }
    return GST_PAD_PROBE_OK;
}

// A clip whose pixels are not square (PAL 16:9, 720x576 shown 1024 wide) is given the mode
// that holds its picture, said as the picture's size (kmssink sets the first mode of that size).
TEST(KmsOutput, TakesTheModeForAPictureOfPixelsThatAreNotSquare)
{
    static bool registered =
        gst_element_register(nullptr, "kmssink", GST_RANK_NONE, test_kms_sink_get_type());
    ASSERT_TRUE(registered);
    KmsScreen screen;
    screen.device = "/dev/dri/card9";
    screen.driver = "test";
    screen.connector = 7;
    screen.modes = tv_modes;
    screen.preferred = 0;
    screen.width = 3840;
    screen.height = 2160;
    unsetenv("VIDEO_MODE");
    GstElement *pipeline = gst_pipeline_new(nullptr);
    testing::internal::CaptureStdout();
    GstElement *sink = kms_video_sink(screen);
    ASSERT_NE(sink, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    EXPECT_EQ(size_on_screen(pipeline, sink, 720, 576, 64, 45), "1280x720");
    std::fflush(stdout);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Video output: kmssink on /dev/dri/card9 (test), connector 7, 1280x720 at 60.00 Hz (for 1024x576 at "
        "25.00 frames a second; the screen prefers 3840x2160)\n");
    gst_object_unref(pipeline);
}

// Through playbin, as the player plays: the mode is chosen for the clip's own size (playbin's
// scaler would have made it the preferred mode's before the output saw it), and a frame whose
// size and format the screen takes reaches it in the decoder's own memory, no copy on the way.
TEST(KmsOutput, ThroughPlaybinSeesTheClipsOwnSizeAndCopiesNothingWhereTheScreenTakesTheFrame)
{
    static bool registered =
        gst_element_register(nullptr, "kmssink", GST_RANK_NONE, test_kms_sink_get_type());
    ASSERT_TRUE(registered);
    KmsScreen screen;
    screen.device = "/dev/dri/card9";
    screen.driver = "test";
    screen.connector = 7;
    screen.modes = tv_modes;
    screen.preferred = 0;
    screen.width = 3840;
    screen.height = 2160;
    Scratch scratch;
    struct {
        const char *setting;
        int width;
        int height;
        const char *reached;
        bool same_memory;
    } const cases[] = {
        {"", 1920, 1080, "1920x1080", true},
        {"", 1280, 720, "1280x720", true},
        {"preferred", 1920, 1080, "3840x2160", false},
    };
    for (const auto &c : cases) {
        const std::string clip = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(clip + ", VIDEO_MODE=" + c.setting);
        const std::string path = scratch.path(clip + ".png");
        make_picture(path, c.width, c.height);
        setenv("VIDEO_MODE", c.setting, 1);
        GstElement *playbin = gst_element_factory_make("playbin", nullptr);
        ASSERT_NE(playbin, nullptr);
        gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        g_object_set(playbin, "uri", uri, nullptr);
        g_free(uri);
        testing::internal::CaptureStdout();
        GstElement *output = kms_video_sink(screen);
        ASSERT_NE(output, nullptr);
        play_into_kms_output(playbin, output);
        GstPad *input = gst_element_get_static_pad(output, "sink");
        GstElement *shown = gst_bin_get_by_name(GST_BIN(output), "screen");
        GstPad *shown_pad = gst_element_get_static_pad(shown, "sink");
        const void *decoded = nullptr;
        const void *reached = nullptr;
        gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_BUFFER, note_memory, &decoded, nullptr);
        gst_pad_add_probe(shown_pad, GST_PAD_PROBE_TYPE_BUFFER, note_memory, &reached, nullptr);
        gst_element_set_state(playbin, GST_STATE_PAUSED);
        EXPECT_EQ(gst_element_get_state(playbin, nullptr, nullptr, 30 * GST_SECOND),
                  GST_STATE_CHANGE_SUCCESS);
        GstCaps *caps = gst_pad_get_current_caps(shown_pad);
        ASSERT_NE(caps, nullptr);
        int width = 0;
        int height = 0;
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &height);
        gst_caps_unref(caps);
        EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), c.reached);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded == reached, c.same_memory);
        gst_element_set_state(playbin, GST_STATE_NULL);
        std::fflush(stdout);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find(std::string(c.reached) + " at "), std::string::npos) << said;
        EXPECT_NE(said.find("(for " + clip + " at "), std::string::npos) << said;
        gst_object_unref(shown_pad);
        gst_object_unref(shown);
        gst_object_unref(input);
        gst_object_unref(playbin);
    }
    unsetenv("VIDEO_MODE");
}

} // namespace
