/*
 * Defines trace_frames to do nothing, leaving playbin's video sink untouched.
 */
#include "wall.h"

void trace_frames(GstElement * /*playbin*/) {}
