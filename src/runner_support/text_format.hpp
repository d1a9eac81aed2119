// Small text helpers of the runners: times, durations and whole-line console output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::runner {

// Local time of now formatted with `pattern`, followed by "." and the three digits of the milliseconds.
std::string local_time_millis(const char* pattern);

// A duration as a number with up to nine fractional digits (trailing zeros dropped) and the largest
// unit among s, ms, µs and ns that keeps the integer part above 0: 1.25s, 830.5ms, 0ns.
std::string format_duration(std::chrono::nanoseconds d);

// Whole seconds of a non-negative duration split into hours, minutes and seconds.
struct Hms {
    std::uint64_t h, m, s;
};
Hms split_hms(std::uint64_t seconds);

// Writes the text to standard output (or error) with one call and flushes it. A progress line left
// open by print_progress is ended with a line feed first, so no message lands on its tail.
void print_out(std::string_view text);
void print_err(std::string_view text);
// Writes "\r" + text to standard output without a line end; the next message ends the line.
void print_progress(std::string_view text);

}  // namespace qv::runner
