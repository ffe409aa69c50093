// Test build only: lets each test steer its own player through a file of its own.
#include "control.h"

#include <cstdlib>

const char *control_file_path()
{
    const char *path = std::getenv("HEADLESS_PLAYER_CONTROL_FILE");
    return path != nullptr && *path != '\0' ? path : "/.go";
}
