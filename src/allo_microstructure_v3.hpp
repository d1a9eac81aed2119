// Third-generation ALA detection: the price-anchored scan of the second generation with its baselines looked up
// in a per-side cache of running volume sums (two binary searches per test), and the horizontal reference formed
// as the side's total minus the tested volume.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "allo_microstructure.hpp"

namespace qv::allo_microstructure_v3 {

using allo_microstructure::ALASnapshot;
using allo_microstructure::LabeledEvent;

class PriceMovingAvgCache {
public:
    PriceMovingAvgCache(std::span<const ALASnapshot> snaps, bool is_bid, uint64_t window_size);
    // Mean volume of the price over the window_size snapshots before i on this side; 0.0 when it did not stand there.
    double get_avg(int64_t key, uint64_t i) const;

private:
    struct Entry {
        std::vector<uint64_t> index;
        std::vector<double> volume;
        std::vector<double> running;  // running[j] = volume[0] + ... + volume[j]
    };
    std::unordered_map<int64_t, Entry> map_;
    uint64_t window_;
};

std::vector<LabeledEvent> detect_ala_events_v3(std::span<const ALASnapshot> snaps,
                                               const std::vector<std::string>& modes,
                                               const std::vector<std::string>& sides, uint64_t window_size,
                                               double k1_horizontal, double k2_vertical, double decay_threshold);

Result<std::vector<allo_microstructure::FeatureMatrix>> compute_allo_microstructure_features_tris_expanded_v3(
    const allo_microstructure::AlaColumns& cols, double k1_horizontal, double k2_vertical, uint64_t window_size,
    double decay_threshold);

}  // namespace qv::allo_microstructure_v3
