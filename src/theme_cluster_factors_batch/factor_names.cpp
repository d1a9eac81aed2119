/*
 * Enumerates parameter combinations in nested list order and builds the column names that go with
 * them. enumerate_combos caps the combination count before reserving. threshold_text writes the
 * threshold as a plain decimal. append_combo_names adds one combination's 16 + 2m names.
 * theme_cluster_factor_names repeats this for every segment and combination with m =
 * kMicroMetricCount.
 */
#include "theme_cluster_factors_batch/factor_names.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "theme_cluster_factors/factor_formulas.hpp"

namespace qv::theme {

namespace {

// a * b, or false when it overflows.
bool mul(size_t a, size_t b, size_t& out) {
    // For a != 0, a * b overflows exactly when b > max / a under integer division. The check comes
    // before the multiply, so the product is never computed in overflow.
    if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return false;
    out = a * b;
    return true;
}

}  // namespace

// Each Combo points into g.align_methods and g.distance_metrics, so the result is usable only
// while g lives and those vectors are not resized.
Result<std::vector<Combo>> enumerate_combos(const ParamGrid& g) {
    size_t n = 1;
    for (size_t len : {g.k_values.size(), g.align_methods.size(), g.distance_metrics.size(),
                       g.distance_thresholds.size(), g.lookback_values.size()})
        if (!mul(n, len, n) || n > (size_t{1} << 40)) return memory_error("参数组合过多");
    std::vector<Combo> out;
    out.reserve(n);
    for (uint64_t k : g.k_values)
        for (const auto& a : g.align_methods)
            for (const auto& d : g.distance_metrics)
                for (double t : g.distance_thresholds)
                    for (uint64_t lb : g.lookback_values) out.push_back({k, &a, &d, t, lb});
    return out;
}

std::string threshold_text(double t) {
    // Any negative value, -inf included, reads as "None". -0 is not below zero, so it takes the
    // digit path and prints "-0". NaN fails the comparison and reaches the isnan test.
    if (t < 0) return "None";
    if (std::isnan(t)) return "NaN";
    if (std::isinf(t)) return "inf";
    // Shortest round-trip digits in scientific form, then written out positionally.
    char buf[64];
    // With no precision given, to_chars writes the shortest string that reads back exactly. For
    // example 0.0000001 becomes "1e-07" and 125 becomes "1.25e+02".
    auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string out;
    size_t pos = 0;
    if (sci[0] == '-') {
        out = "-";
        pos = 1;
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (size_t i = pos; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    // Worked cases. "1.25e+02" gives digits "125", exp10 2 and point 3, then "125". "1e-07" gives
    // digits "1" and point -6, then "0." + six zeros + "1". "1.5e+00" has point 1, which is less
    // than two digits, so it splits as "1.5".
    const int exp10 = std::atoi(sci.c_str() + e + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int point = exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

void append_combo_names(std::vector<std::string>& out, const Combo& c, size_t m, NameForm form,
                        std::string_view segment) {
    // Example: k 5, "hungarian", "euclidean", threshold -1 and lookback 3. The batch form gives
    // "__k5_hungarian_euclidean_None_3"; the segment form puts "lb" before the lookback.
    std::string tag = "__k" + std::to_string(c.k) + "_" + *c.align + "_" + *c.metric + "_" + threshold_text(c.threshold);
    tag += form == NameForm::Segment ? "_lb" : "_";
    tag += std::to_string(c.lookback);
    if (form != NameForm::Batch) {
        tag += "__";
        tag += segment;
    }
    // The theme factor names come first, then two names per micro metric. This is the order of
    // names inside one block.
    for (auto name : kThemeFactorNames) out.push_back(std::string(name) + tag);
    for (size_t j = 0; j < m; ++j) {
        // A micro column whose index is kMicroMetricCount or higher has no name in the table and
        // is called "unknown".
        const std::string base = j < kMicroMetricCount ? std::string(kMicroMetricNames[j]) : "unknown";
        out.push_back(base + "_deviation" + tag);
        out.push_back(base + "_deviation_change" + tag);
    }
}

Result<std::vector<std::string>> theme_cluster_factor_names(const std::vector<std::string>& segments,
                                                            const ParamGrid& grid) {
    QV_ASSIGN_OR_RETURN(auto combos, enumerate_combos(grid));
    size_t total = 0;
    // The name count is segments x combos x block width, checked for overflow at each step and
    // capped at 2^32 before the reserve.
    if (!mul(segments.size(), combos.size(), total) || !mul(total, block_width(kMicroMetricCount), total) ||
        total > (size_t{1} << 32))
        return memory_error("列名数量过多");
    std::vector<std::string> out;
    out.reserve(total);
    for (const auto& seg : segments)
        for (const auto& c : combos) append_combo_names(out, c, kMicroMetricCount, NameForm::Segment, seg);
    return out;
}

}  // namespace qv::theme
