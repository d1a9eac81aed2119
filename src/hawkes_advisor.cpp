/*
 * Turns five Hawkes summary values and a list of cluster sizes into a Report of fixed English
 * labels, scores and suggestions. Thresholds on the branching ratio and half-life pick bands.
 * Counts of single-event and 10+-event clusters give a clamped cluster score. The overall state
 * mixes all the inputs with that score, so the cluster step must run before it. Numbers inside the
 * texts are formatted with fixed_text.
 */
#include "hawkes_advisor.hpp"

#include <algorithm>
#include <cmath>
#include "common/number_text.hpp"

namespace qv::hawkes_advisor {

namespace {
std::string fixed(double v, int decimals) { return qv::fixed_text(v, decimals); }
// Printed as the nearest 32-bit float (so 0.1125 prints 0.112, where the 64-bit value prints 0.113).
std::string fixed32(double v, int decimals) { return fixed(static_cast<double>(static_cast<float>(v)), decimals); }
}  // namespace

Report analyze_hawkes_indicators(const Inputs& in, View1<int32_t> cs) {
    std::vector<int32_t> sizes(cs.size);
    for (size_t i = 0; i < cs.size; ++i) sizes[i] = cs[i];
    Report r;
    const double b = in.branching_ratio, E = in.expected_cluster_size, h = in.half_life;
    r.branching_ratio = b;

    // Bands are tested from the highest down, so b = 0.65 stops at Moderate; a NaN b fails every
    // test and lands in Negligible.
    if (b >= 0.9) r.branching_level = "Extremely Strong", r.branching_interpretation = "Extremely strong self-excitation, endogenous events dominate";
    else if (b >= 0.7) r.branching_level = "Strong", r.branching_interpretation = "Strong self-excitation, most events triggered, obvious clustering";
    else if (b >= 0.5) r.branching_level = "Moderate", r.branching_interpretation = "Moderate self-excitation, significant mutual influence";
    else if (b >= 0.3) r.branching_level = "Weak", r.branching_interpretation = "Weak self-excitation, some trigger relationships";
    else if (b >= 0.1) r.branching_level = "Very Weak", r.branching_interpretation = "Very weak self-excitation, mostly independent with small clustering";
    else r.branching_level = "Negligible", r.branching_interpretation = "Negligible self-excitation, nearly independent events, highly random";

    const uint64_t n = sizes.size();
    uint64_t ns = 0, nl = 0;
    int32_t largest = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        ns += sizes[i] == 1;
        nl += sizes[i] >= 10;
        // largest starts from the first size rather than 0, so it is the true maximum of any
        // non-empty list; with no sizes it stays 0.
        largest = i == 0 ? sizes[i] : std::max(largest, sizes[i]);
    }
    double Sc = 0.0;
    if (n == 0) {
        r.cluster_interpretation = "No valid clusters";
    } else {
        const double s = static_cast<double>(ns) / static_cast<double>(n);
        const double l = static_cast<double>(nl) / static_cast<double>(n);
        // Sc = clamp(1 − 0.7s + 0.3l, 0, 1), where s is the share of size-1 clusters and l the
        // share of 10+ clusters. For 10 clusters with 4 singles and 2 large ones, Sc = 0.78, which
        // is Moderate, and m = 60.0%; with no clusters Sc stays 0.
        const double t = (1.0 + s * (-0.7)) + l * 0.3;
        Sc = std::max(std::min(t, 1.0), 0.0);
        const double m = (1.0 - s) * 100.0;
        if (Sc >= 0.8)
            r.cluster_interpretation = "Strong clustering: Multi-event clusters account for " + fixed(m, 1) +
                                       "%, max cluster size " + std::to_string(largest) + " events";
        else if (Sc >= 0.5)
            r.cluster_interpretation = "Moderate clustering: Multi-event clusters account for " + fixed(m, 1) +
                                       "%, " + std::to_string(nl) + " clusters with 10+ events";
        else
            r.cluster_interpretation = "Weak clustering: Mostly single-event clusters with few multi-event clusters";
    }
    r.cluster_size_score = Sc;

    // These two values go through fixed32, while the suggestions below use fixed, so the same
    // half-life can print differently in memory_interpretation and in trading_suggestions.
    const std::string hs = fixed32(h, 3), bs = fixed32(in.beta, 2);
    if (h < 0.05) r.market_memory_score = 0.9, r.memory_interpretation = "Ultra-short memory: half-life " + hs + "s, extremely fast market response, beta=" + bs;
    else if (h < 0.2) r.market_memory_score = 0.7, r.memory_interpretation = "Short memory: half-life " + hs + "s, brief market memory, beta=" + bs;
    else if (h < 1.0) r.market_memory_score = 0.5, r.memory_interpretation = "Medium memory: half-life " + hs + "s, moderate market persistence, beta=" + bs;
    else if (h < 5.0) r.market_memory_score = 0.3, r.memory_interpretation = "Long memory: half-life " + hs + "s, extended market memory, beta=" + bs;
    else r.market_memory_score = 0.1, r.memory_interpretation = "Ultra-long memory: half-life " + hs + "s, slow market response, beta=" + bs;

    // The score is 0.4b + 0.1(E − 1) + 0.3/(h + 1) + 0.2Sc, and it is not clamped. For b = 0.5, E
    // = 2, h = 1 and Sc = 0.78, it gives 0.606, which is Mild trending.
    const double Sm = ((b * 0.4 + (E - 1.0) * 0.1) + (1.0 / (h + 1.0)) * 0.3) + Sc * 0.2;
    if (Sm >= 0.7) r.overall_market_state = "Strong trending market: Strong self-excitation and clustering, recommend trend-following strategies";
    else if (Sm >= 0.5) r.overall_market_state = "Mild trending market: Moderate self-excitation with local clustering, can try short-term momentum";
    else if (Sm >= 0.3) r.overall_market_state = "Mean-reverting random: Weak self-excitation with minor clustering, suitable for mean-reversion strategies";
    else r.overall_market_state = "Highly random market: Very weak self-excitation, independent events, recommend avoiding momentum strategies";

    auto& sg = r.trading_suggestions;
    // The bands here are 0.7, 0.4 and 0.2, unlike branching_level's; the assignment replaces the
    // list with its first two entries.
    if (b >= 0.7) sg = {"Strong trend signal: Recommend trend-following strategy", "Momentum play: Follow direction at cluster formation"};
    else if (b >= 0.4) sg = {"Mild trend: Try short-term momentum strategy", "Watch cluster start: First event of large cluster may be trend start"};
    else if (b >= 0.2) sg = {"Weak mean-reverting: Avoid chasing trends", "Counter-trend: Reverse position after cluster ends"};
    else sg = {"High randomness: Avoid momentum strategies", "Mean-reversion: Watch for price deviation reversals"};

    // One line each follows for E, h and the large-cluster count (two lines when that count is at
    // least 5), plus one for mu outside [0.1, 1], giving 5 to 7 suggestions.
    if (E >= 3.0) sg.push_back("Large cluster opportunities: Average cluster size " + fixed(E, 1) + ", watch high-volume clusters");
    else if (E >= 1.5) sg.push_back("Medium clusters: Average cluster size " + fixed(E, 1) + ", many short-term opportunities");
    else sg.push_back("Small clusters dominate: Market fragmented, lower profit expectations");

    // The longest band prints the half-life with 2 decimals, while the shorter bands use 3.
    if (h < 0.1) sg.push_back("Ultra-short: half-life " + fixed(h, 3) + "s, suitable for high-frequency trading");
    else if (h < 0.5) sg.push_back("Short-term memory: half-life " + fixed(h, 3) + "s, suitable for intraday scalping");
    else sg.push_back("Long-term memory: half-life " + fixed(h, 2) + "s, reduce trading frequency");

    if (nl == 0) {
        sg.push_back("No significant large clusters: Market fragmented, volatility may be low");
    } else if (nl >= 5) {
        sg.push_back("Multiple large clusters: " + std::to_string(nl) + " clusters with 10+ events, obvious local clustering");
        sg.push_back("Watch volume spikes: Large clusters usually accompanied by volume expansion");
    } else {
        // Reached for 1 to 4 clusters of 10+ events.
        sg.push_back("Few large clusters: Max cluster " + std::to_string(largest) + " events, watch abnormal clustering");
    }

    if (in.mu > 1.0) sg.push_back("High activity: Base intensity " + fixed(in.mu, 3) + " events/sec, many trading opportunities");
    else if (in.mu < 0.1) sg.push_back("Low activity: Base intensity " + fixed(in.mu, 3) + " events/sec, watch liquidity");

    r.total_clusters = n;
    r.large_clusters_10 = nl;
    // Reports 0 for an empty cluster list.
    r.max_cluster_size = n == 0 ? 0 : largest;
    return r;
}

}  // namespace qv::hawkes_advisor
