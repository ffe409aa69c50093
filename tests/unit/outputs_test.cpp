// The outputs: an error is said as no picture only where it comes from the video sink.
#include "outputs.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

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

} // namespace
