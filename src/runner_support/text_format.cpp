/*
 * Formats wall-clock times and durations as text, and serializes console output. Every writer
 * takes one shared mutex, and a flag records whether the last progress line still lacks its line
 * feed, so print_out and print_err end that line before writing.
 */
#include "runner_support/text_format.hpp"

#include <mutex>

#include <cstdio>
#include <ctime>

namespace qv::runner {

std::string local_time_millis(const char* pattern) {
    auto now = std::chrono::system_clock::now();
    auto since = now.time_since_epoch();
    std::time_t secs = static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    // The remainder keeps the sign of the count, so before the epoch it is negative; adding 1000
    // brings it into 0..999.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[96];
    // Zero when the pattern yields nothing or does not fit in the buffer; then only the
    // millisecond suffix is returned.
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    return std::string(buf, n) + frac;
}

namespace {

// integer part, then up to `digits` fractional digits of frac / 10^digits without trailing zeros
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac != 0) {
        std::string f = std::to_string(frac);
        // Example with digits 9: 1,005,000,000ns gives frac 5,000,000, padded to "005000000" and
        // trimmed to "005", so 1.005s. frac is always below 10^digits here, so the pad count stays
        // non-negative.
        f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        s += '.';
        s += f;
    }
    return s + unit;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
    // Negative durations print as 0ns.
    std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    if (ns >= 1000000000ull) return with_fraction(ns / 1000000000ull, ns % 1000000000ull, 9, "s");
    if (ns >= 1000000ull) return with_fraction(ns / 1000000ull, ns % 1000000ull, 6, "ms");
    if (ns >= 1000ull) return with_fraction(ns / 1000ull, ns % 1000ull, 3, "\xC2\xB5s");
    return std::to_string(ns) + "ns";
}

// Example: 3725 seconds gives 1 h, 2 m, 5 s.
Hms split_hms(std::uint64_t seconds) { return {seconds / 3600, (seconds % 3600) / 60, seconds % 60}; }

namespace {

std::mutex g_console_mu;
bool g_line_open = false;  // a progress line ends without its line feed

void close_open_line() {
    if (!g_line_open) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    g_line_open = false;
}

}  // namespace

void print_out(std::string_view text) {
    std::lock_guard<std::mutex> lk(g_console_mu);
    close_open_line();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_err(std::string_view text) {
    std::lock_guard<std::mutex> lk(g_console_mu);
    close_open_line();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void print_progress(std::string_view text) {
    std::lock_guard<std::mutex> lk(g_console_mu);
    // The carriage return goes back to column zero, so each progress line overwrites the one
    // before.
    std::fputc('\r', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    g_line_open = true;
}

}  // namespace qv::runner
