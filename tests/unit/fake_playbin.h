// Test doubles for the framework answers that no real file gives, and for the hold's clock.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <string>

// What the fake playbin answers. Reset before each test.
struct FakeAnswers {
    bool refuse_seeking_query = false;
    bool seekable = true;
    gint64 segment_end = 3 * GST_SECOND;
    // The position for a given second of the fake clock; a negative value refuses the query.
    std::function<gint64(gint64)> position = [](gint64) { return gint64{0}; };
    bool refuse_seek = false;
    int seeking_queries = 0;
    int position_queries = 0;
    int seeks = 0;
    std::function<void()> on_seek;
};
extern FakeAnswers fake_answers;

// A bare element that answers seeking and position queries and seek events from fake_answers.
GstElement *fake_playbin_new(const char *name);

// The hold's clock: whole seconds that advance by one every `calls_per_second` readings.
struct FakeClock {
    gint64 seconds = 1000;
    int calls_per_second = 50;
    int calls = 0;
    long total_calls = 0;
    std::function<void(long)> on_call; // after each reading, with the reading's number
};
extern FakeClock fake_clock;

// Captures what g_print and g_printerr write while it lives.
struct CapturedOutput {
    std::string out;
    std::string err;
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;
};
