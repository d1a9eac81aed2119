#include "allo_microstructure_v2.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::allo_microstructure_v2 {

namespace am = allo_microstructure;
using am::kEps;

int64_t price_key(double price) {
    const double r = std::round(price * 10000.0);  // halves away from zero
    if (std::isnan(r)) return 0;
    if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

PriceHistory build_price_history_map(std::span<const ALASnapshot> snaps, bool is_bid) {
    PriceHistory h;
    for (size_t i = 0; i < snaps.size(); ++i)
        for (const auto& lv : snaps[i].side(is_bid))
            if (lv.volume > kEps) h[price_key(lv.price)].emplace_back(i, lv.volume);
    return h;
}

namespace {

// Running sums of every key's volumes, kept only when each partial sum of the side is exact (whole-number volumes
// whose total stays within 2^53): a window's sum is then a difference of two of them, equal to the direct sum.
using RunningSums = std::unordered_map<int64_t, std::vector<double>>;
RunningSums exact_running_sums(const PriceHistory& h) {
    RunningSums out;
    double total = 0;
    for (const auto& [key, list] : h)
        for (const auto& [i, v] : list) {
            if (!std::isfinite(v) || v != std::trunc(v)) return {};
            total += v;
            if (total > 9007199254740992.0) return {};
        }
    for (const auto& [key, list] : h) {
        auto& r = out[key];
        r.reserve(list.size());
        double acc = 0;
        for (const auto& [i, v] : list) r.push_back(acc += v);
    }
    return out;
}

// Mean volume at a price over the window_size snapshots before i, from its history (0 when none stood there).
double history_baseline(const PriceHistory& h, const RunningSums& running, int64_t key, uint64_t i, uint64_t w) {
    auto it = h.find(key);
    if (it == h.end()) return 0.0;
    const auto& list = it->second;
    const uint64_t lo = i >= w ? i - w : 0;
    // The list ascends by snapshot index: the window's pairs are one run of it, added in increasing index order.
    auto by_index = [](const std::pair<uint64_t, double>& a, uint64_t x) { return a.first < x; };
    const size_t start = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), lo, by_index) - list.begin());
    const size_t end = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), i, by_index) - list.begin());
    if (end <= start) return 0.0;
    double sum = 0;
    if (auto r = running.find(key); r != running.end()) {
        sum = r->second[end - 1] - (start > 0 ? r->second[start - 1] : 0.0);
    } else {
        for (size_t j = start; j < end; ++j) sum += list[j].second;
    }
    return sum / static_cast<double>(end - start);
}

PriceCriteria criteria_v2(std::span<const ALASnapshot> snaps, uint64_t w, double k1, double k2) {
    // The horizontal reference adds the other nine levels' volumes in level order.
    auto others = [](const std::array<am::Level, 10>& lv) {
        std::array<double, 10> out;
        for (size_t l = 0; l < 10; ++l) {
            double sum = 0;
            for (size_t j = 0; j < 10; ++j)
                if (j != l) sum += lv[j].volume;
            out[l] = sum;
        }
        return out;
    };
    auto make_baseline = [&](bool bid) {
        auto hist = build_price_history_map(snaps, bid);
        auto running = exact_running_sums(hist);
        return [hist = std::move(hist), running = std::move(running), w](int64_t key, uint64_t i) {
            return history_baseline(hist, running, key, i, w);
        };
    };
    return price_criteria(snaps, w, k1, k2, others, make_baseline);
}

// Sort key of a record's price; NaN sorts after every number and ties with NaN.
bool price_less(double a, double b) {
    const double ra = std::round(a * 10000.0), rb = std::round(b * 10000.0);
    if (std::isnan(ra)) return false;
    if (std::isnan(rb)) return true;
    return ra < rb;
}

}  // namespace

std::vector<LabeledEvent> scan_prices(std::span<const ALASnapshot> snaps, const PriceCriteria& c,
                                      const std::vector<std::string>& modes, const std::vector<std::string>& sides,
                                      uint64_t w, double decay) {
    std::vector<LabeledEvent> out;
    const size_t n = snaps.size();
    if (n <= w) return out;
    struct Open {
        int64_t key;
        uint64_t start;
        double open_vol, peak;
    };
    for (size_t mi = 0; mi < modes.size(); ++mi) {
        for (size_t si = 0; si < sides.size(); ++si) {
            const am::Mode mode = am::mode_of(modes[mi]);
            const am::Sides filter = am::sides_of(sides[si]);
            // A side holds at most one open event per price key; after each snapshot only keys still among its
            // ten prices stay open, so a short list searched linearly is enough.
            std::vector<Open> open[2];
            auto record = [&](int s, const Open& o, size_t end, double price) {
                out.push_back({mi, si, {o.start, end, snaps[o.start].time, snaps[end].time, 0, price, o.peak, s == 0}});
            };
            for (size_t i = w; i < n; ++i) {
                for (int s = 0; s < 2; ++s) {
                    if (s == 0 ? !am::scans_bid(filter) : !am::scans_ask(filter)) continue;
                    const auto& lv = snaps[i].side(s == 0);
                    auto& table = open[s];
                    for (size_t l = 0; l < 10; ++l) {
                        const double v = lv[l].volume;
                        const int64_t k = c.key[s][i * 10 + l];
                        auto it = std::find_if(table.begin(), table.end(), [&](const Open& o) { return o.key == k; });
                        if (it != table.end()) {
                            if (v > it->peak) it->peak = v;
                            if (v < decay * it->open_vol) {
                                record(s, *it, i, lv[l].price);
                                table.erase(it);
                            }
                            continue;
                        }
                        if (am::opens(mode, c.h[s][i * 10 + l] != 0, c.v[s][i * 10 + l] != 0))
                            table.push_back({k, i, v, v});
                    }
                    // Events whose price is no longer within 1e-9 of any of the side's ten prices end here.
                    std::erase_if(table, [&](const Open& o) {
                        const double q = key_price(o.key);
                        for (const auto& x : lv)
                            if (std::fabs(x.price - q) < kEps) return false;
                        record(s, o, i, q);
                        return true;
                    });
                }
            }
            for (int s = 0; s < 2; ++s)
                for (const auto& o : open[s]) record(s, o, n - 1, key_price(o.key));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const LabeledEvent& a, const LabeledEvent& b) {
        if (a.mode_index != b.mode_index) return a.mode_index < b.mode_index;
        if (a.side_index != b.side_index) return a.side_index < b.side_index;
        if (a.event.start_index != b.event.start_index) return a.event.start_index < b.event.start_index;
        return price_less(a.event.price, b.event.price);
    });
    return out;
}

std::vector<LabeledEvent> detect_ala_events_v2(std::span<const ALASnapshot> snaps,
                                               const std::vector<std::string>& modes,
                                               const std::vector<std::string>& sides, uint64_t w, double k1,
                                               double k2, double decay) {
    if (snaps.size() <= w) return {};
    return scan_prices(snaps, criteria_v2(snaps, w, k1, k2), modes, sides, w, decay);
}

Result<std::vector<am::FeatureMatrix>> compute_allo_microstructure_features_tris_expanded_v2(
    const am::AlaColumns& cols, double k1, double k2, uint64_t w, double decay) {
    return am::tris_expanded(cols, detect_ala_events_v2, am::kSecondGeneration, k1, k2, w, decay);
}

}  // namespace qv::allo_microstructure_v2
