/*
 * Answers with one constant path in static storage, whatever the environment holds.
 */
#include "control.h"

const char *control_file_path()
{
    return "/.go";
}
