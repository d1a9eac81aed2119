// Second-generation ALA detection: events followed by their price wherever it stands among the side's ten levels,
// with a vertical baseline anchored to the price. The price scan is shared with the third generation, which only
// forms its criteria differently (allo_microstructure_v3).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "allo_microstructure.hpp"

namespace qv::allo_microstructure_v2 {

using allo_microstructure::ALASnapshot;
using allo_microstructure::LabeledEvent;

// price x 10000 rounded half away from zero, clamped to int64; NaN gives 0.
int64_t price_key(double price);
inline double key_price(int64_t key) { return static_cast<double>(key) / 10000.0; }

// Per key, the (snapshot index, volume) pairs at which the price stood on one side with a volume above 1e-9.
using PriceHistory = std::unordered_map<int64_t, std::vector<std::pair<uint64_t, double>>>;
PriceHistory build_price_history_map(std::span<const ALASnapshot> snaps, bool is_bid);

// Criteria of every (side, snapshot, level) from window_size on, n x 10 per table ([0] bid, [1] ask), with the
// level's price key; the nine combinations read them instead of recomputing.
struct PriceCriteria {
    std::vector<uint8_t> h[2], v[2];
    std::vector<int64_t> key[2];
};

// The criteria tables of a price-anchored generation, given its two references: others(levels), per level the
// volume the horizontal test compares against, and make_baseline(is_bid), a side's baseline(key, i): the mean
// volume of the price over the window_size snapshots before i, 0 when it did not stand there.
template <class Others, class MakeBaseline>
PriceCriteria price_criteria(std::span<const ALASnapshot> snaps, uint64_t window_size, double k1, double k2,
                             Others&& others, MakeBaseline&& make_baseline) {
    using allo_microstructure::kEps;
    const size_t n = snaps.size();
    PriceCriteria c;
    for (int s = 0; s < 2; ++s) {
        const bool bid = s == 0;
        const auto baseline = make_baseline(bid);
        c.h[s].assign(n * 10, 0);
        c.v[s].assign(n * 10, 0);
        c.key[s].assign(n * 10, 0);
        for (size_t i = window_size; i < n; ++i) {
            const auto& lv = snaps[i].side(bid);
            const std::array<double, 10> ref = others(lv);
            for (size_t l = 0; l < 10; ++l) {
                const double v = lv[l].volume;
                const int64_t k = price_key(lv[l].price);
                const double base = baseline(k, i);
                c.key[s][i * 10 + l] = k;
                c.h[s][i * 10 + l] = ref[l] > kEps && v > k1 * ref[l];
                c.v[s][i * 10 + l] = base > kEps && v > k2 * base;
            }
        }
    }
    return c;
}

// The price-anchored scan of all (mode, side filter) combinations over precomputed criteria, then the stable
// sort by (mode, side, start index, rounded price).
std::vector<LabeledEvent> scan_prices(std::span<const ALASnapshot> snaps, const PriceCriteria& c,
                                      const std::vector<std::string>& modes, const std::vector<std::string>& sides,
                                      uint64_t window_size, double decay_threshold);

std::vector<LabeledEvent> detect_ala_events_v2(std::span<const ALASnapshot> snaps,
                                               const std::vector<std::string>& modes,
                                               const std::vector<std::string>& sides, uint64_t window_size,
                                               double k1_horizontal, double k2_vertical, double decay_threshold);

Result<std::vector<allo_microstructure::FeatureMatrix>> compute_allo_microstructure_features_tris_expanded_v2(
    const allo_microstructure::AlaColumns& cols, double k1_horizontal, double k2_vertical, uint64_t window_size,
    double decay_threshold);

}  // namespace qv::allo_microstructure_v2
