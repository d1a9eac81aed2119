/*
 * Finds third-generation ALA events. For each side, a cache records every snapshot at which a
 * price key stood with volume, plus running volume sums, so a windowed mean volume needs only two
 * binary searches. detect_ala_events_v3 passes that cache and a "side total minus this level"
 * reference to the shared price_criteria, and scan_prices turns the resulting tables into labelled
 * events. The feature entry point hands this detector to tris_expanded.
 */
#include "allo_microstructure_v3.hpp"

#include <algorithm>
#include <cmath>

#include "allo_microstructure_v2.hpp"

namespace qv::allo_microstructure_v3 {

namespace am = allo_microstructure;
namespace v2 = allo_microstructure_v2;
using am::kEps;

// Snapshots are visited in increasing order, so each key's index list comes out sorted, which the
// lower_bound calls in get_avg rely on. A key standing at two levels of one snapshot gets that
// index twice.
PriceMovingAvgCache::PriceMovingAvgCache(std::span<const ALASnapshot> snaps, bool is_bid, uint64_t window_size)
    : window_(window_size) {
    for (size_t i = 0; i < snaps.size(); ++i)
        for (const auto& lv : snaps[i].side(is_bid))
            if (lv.volume > kEps) {
                auto& e = map_[v2::price_key(lv.price)];
                e.index.push_back(i);
                e.volume.push_back(lv.volume);
            }
    for (auto& [key, e] : map_) {
        // Copy then prefix-sum in place, so running[j] covers volume[0..j]; the copy is needed
        // because get_avg still reads volume when the sums stop being finite.
        e.running = e.volume;
        for (size_t j = 1; j < e.running.size(); ++j) e.running[j] = e.running[j - 1] + e.running[j];
    }
}

double PriceMovingAvgCache::get_avg(int64_t key, uint64_t i) const {
    auto it = map_.find(key);
    if (it == map_.end()) return 0.0;
    const auto& I = it->second.index;
    const auto& C = it->second.running;
    // Only entries strictly before snapshot i count. Example: index {2,5,7}, i=7, window 4 gives
    // end=2, lo=3, start=1, so the mean is the volume at snapshot 5 alone.
    const size_t end = static_cast<size_t>(std::lower_bound(I.begin(), I.end(), i) - I.begin());
    if (end == 0) return 0.0;
    // Clamped at 0 because subtracting a window larger than i would wrap the unsigned value.
    const uint64_t lo = window_ > i ? 0 : i - window_;
    const size_t start = static_cast<size_t>(std::lower_bound(I.begin(), I.end(), lo) - I.begin());
    if (start == end) return 0.0;
    double sum = start == 0 ? C[end - 1] : C[end - 1] - C[start - 1];
    if (!std::isfinite(C[end - 1])) {
        // An infinite volume earlier in the list would turn every later difference into inf - inf: add the
        // window's own volumes instead, so only the windows holding it see it.
        sum = 0;
        for (size_t j = start; j < end; ++j) sum += it->second.volume[j];
    }
    return sum / static_cast<double>(end - start);
}

std::vector<LabeledEvent> detect_ala_events_v3(std::span<const ALASnapshot> snaps,
                                               const std::vector<std::string>& modes,
                                               const std::vector<std::string>& sides, uint64_t w, double k1,
                                               double k2, double decay) {
    const size_t n = snaps.size();
    // price_criteria tests only snapshots from w on, so with n <= w there is nothing to scan.
    if (n <= w) return {};
    // The horizontal reference is the side's total less the tested volume.
    auto others = [](const std::array<am::Level, 10>& lv) {
        double total = 0;
        for (const auto& x : lv) total += x.volume;
        std::array<double, 10> out;
        for (size_t l = 0; l < 10; ++l) out[l] = total - lv[l].volume;
        return out;
    };
    auto make_baseline = [&](bool bid) {
        // Each side's cache is built once per call and moved into its baseline lambda, which
        // price_criteria then queries for every (snapshot, level).
        return [cache = PriceMovingAvgCache(snaps, bid, w)](int64_t key, uint64_t i) { return cache.get_avg(key, i); };
    };
    const auto c = v2::price_criteria(snaps, w, k1, k2, others, make_baseline);
    return v2::scan_prices(snaps, c, modes, sides, w, decay);
}

Result<std::vector<am::FeatureMatrix>> compute_allo_microstructure_features_tris_expanded_v3(
    const am::AlaColumns& cols, double k1, double k2, uint64_t w, double decay) {
    return am::tris_expanded(cols, detect_ala_events_v3, am::kThirdGeneration, k1, k2, w, decay);
}

}  // namespace qv::allo_microstructure_v3
