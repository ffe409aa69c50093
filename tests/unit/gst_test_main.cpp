#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The suite's own plug-ins and registry, whatever the machine has installed.
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", SUITE_PLUGIN_DIR, 1);
    setenv("GST_PLUGIN_PATH_1_0", "", 1);
    setenv("GST_REGISTRY_1_0", SUITE_REGISTRY, 1);
    gst_init(&argc, &argv);
    return RUN_ALL_TESTS();
}
