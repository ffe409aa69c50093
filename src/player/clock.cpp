#include "player.h"

#include <ctime>

gint64 monotonic_seconds()
{
    // Not the wall clock: a device that sets its time after boot would step it by years.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<gint64>(now.tv_sec);
}
