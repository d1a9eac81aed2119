/*
 * Formats timeout errors as RuntimeError text, with the elapsed seconds written as plain fixed
 * decimals.
 */
#include "error.hpp"

#include <charconv>
#include <cmath>
#include <utility>

namespace qv::error {

std::string shortest_decimal(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];  // fixed notation of the largest double needs 309 digits
    // Fixed format with no precision gives the shortest digits that read back as v; the to_string
    // fallback runs only if the buffer is too small.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(v);
    return std::string(buf, end);
}

Error to_error(TimeoutError err) {
    std::string text = "计算超时: ";
    text += err.message;
    text += " (耗时 ";
    text += shortest_decimal(err.elapsed_seconds);
    text += "秒)";
    return runtime_error(std::move(text));
}

}  // namespace qv::error
