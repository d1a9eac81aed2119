/*
 * Finds retreat-advance episodes around local highs, or mirrored ones around local lows, in trades
 * timed in nanoseconds. deduplicate first merges extremes that share a rounded price. Each
 * remaining extreme needs a large order-book entry near it in time and price, and then an end
 * trade chosen by the interval mode. The trades from the extreme through that end give one value
 * in each of the nine output columns, in trade order.
 */
#include "time_series/retreat_advance_v2.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace qv::time_series::retreat_advance_v2 {

namespace ra = retreat_advance;

namespace {

enum class Mode { Full, Retreat, Advance };

// Extremes at one rounded price merge when each follows the previous within `gap` nanoseconds; a run keeps
// its first extreme.
std::vector<size_t> deduplicate(const std::vector<size_t>& extremes, const ra::Trades& t, double gap)
{
    // Prices that round to the same thousandth share a group; for example, 10.0004 and 10.0001
    // both give the key 10000.
    std::map<int64_t, std::vector<size_t>> groups;
    for (size_t k : extremes) groups[ra::price_key(t.prices[k])].push_back(k);
    std::vector<size_t> kept;
    for (auto& [key, idx] : groups) {
        std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
            const double ta = t.times[a], tb = t.times[b];
            if (!std::isfinite(tb)) return std::isfinite(ta);
            return std::isfinite(ta) && ta < tb;
        });
        kept.push_back(idx[0]);
        // Each gap is measured to the previous extreme in time order, not to the last one kept.
        // With a 30 s gap, highs at 0, 20 and 40 s keep only the first. A NaN gap counts as a
        // break.
        for (size_t r = 1; r < idx.size(); ++r)
            if (!(t.times[idx[r]] - t.times[idx[r - 1]] <= gap)) kept.push_back(idx[r]);
    }
    // Groups come out in key order, so sorting restores trade-index order for the scan.
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Truncates toward zero with saturation, and NaN becomes 0. So 66.7 counts as the buy flag 66
// below, and 65.9 does not.
int32_t trunc_flag(double f)
{
    if (std::isnan(f)) return 0;
    if (f >= 2147483647.0) return 2147483647;
    if (f <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(f);
}

}  // namespace

Result<Result9> analyze_retreat_advance_v2(const ra::Trades& t, const ra::OrderBook& book, const Options& opt)
{
    Mode mode;
    // The mode is parsed before the input checks, so a bad mode is reported even when the columns
    // are also wrong.
    if (opt.interval_mode == "full")
        mode = Mode::Full;
    else if (opt.interval_mode == "retreat")
        mode = Mode::Retreat;
    else if (opt.interval_mode == "advance")
        mode = Mode::Advance;
    else
        return value_error(kBadIntervalMode);
    QV_TRY_STATUS(ra::check_inputs(t, book));
    const size_t n = t.times.size, m = book.times.size;

    const bool lows = opt.find_local_lows;
    const double window = opt.time_window_minutes * 60.0 * 1e9;
    // A 0.5 percent threshold gives 1.005 for highs (a later trade must beat 1.005 x the high) and
    // 0.995 for lows.
    const double factor = lows ? 1.0 - opt.breakthrough_threshold / 100.0 : 1.0 + opt.breakthrough_threshold / 100.0;
    const double tolerance = lows ? kLowTolerance : kHighTolerance;
    const auto extremes = deduplicate(
        ra::local_extremes(t.prices, lows ? ra::ExtremeKind::Low : ra::ExtremeKind::High), t, opt.dedup_time_seconds * 1e9);
    const double threshold = ra::volume_threshold(book.volumes, opt.volume_percentile, ra::NonFinite::AfterFinite);
    const auto large = ra::large_entries(book.volumes, threshold);

    Result9 out;
    for (size_t x : extremes) {
        const double px = t.prices[x], tx = t.times[x];
        if (!ra::large_entry_near(book, large, tx, px, window, tolerance)) continue;

        // Any end found lies after x, so 0 means none, and the extreme is skipped at the check
        // below.
        size_t e = 0;
        if (mode == Mode::Full) {
            // The price is tested before the time, so the first trade past the 4-hour limit can
            // still be the end. A NaN time gap stops the search.
            for (size_t j = x + 1; j < n; ++j) {
                if (lows ? t.prices[j] < factor * px : t.prices[j] > factor * px) {
                    e = j;
                    break;
                }
                if (!(t.times[j] - tx <= kSearchLimitNs)) break;
            }
        } else if ((mode == Mode::Retreat) != lows) {
            // Retreat: down to the lowest point before the price is back at the high (advance mirrors it).
            const bool retreat = mode == Mode::Retreat;
            // Only retreat with highs or advance with lows reaches this branch; the other two
            // pairings leave e at 0. `end` stops at the first trade past 4 hours or the first one
            // back at or beyond the extreme.
            size_t end = x + 1;
            double best = retreat ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
            for (; end < n && !(t.times[end] - tx > kSearchLimitNs); ++end) {
                const double p = t.prices[end];
                if (retreat ? p >= px : p <= px) break;
                if (retreat ? p < best : p > best) best = p;
            }
            if (retreat ? best < px : best > px)
                for (size_t j = x + 1; j < end; ++j)
                    if (std::fabs(t.prices[j] - best) <= ra::kPriceEpsilon) {
                        // The end is the first trade equal to the extreme low. For example, a high
                        // of 10.5 followed by 10.3, 10.2, 10.4, 10.2, 10.6 ends at the first 10.2.
                        // If the next trade is already back at 10.5, best stays infinite and
                        // nothing is found.
                        e = j;
                        break;
                    }
        }
        if (e == 0) continue;
        const double te = t.times[e];

        // Takes the volume of the entry nearest in time among all entries within 0.1 percent of
        // the extreme (0.0105 at 10.5), large or not. Ties keep the earlier entry, and no match
        // leaves 0.0.
        double book_volume = 0.0, nearest = 0.0;
        bool found = false;
        for (size_t i = 0; i < m; ++i) {
            if (!(std::fabs(book.prices[i] - px) < ra::kRelativeTolerance * px)) continue;
            const double d = std::fabs(book.times[i] - tx);
            if (std::isnan(d)) continue;
            if (!found || d < nearest) {
                found = true;
                nearest = d;
                book_volume = book.volumes[i];
            }
        }
        double total = 0.0, buy = 0.0, change = 0.0;
        // Retreat mode and full mode from a high measure the drop below the extreme; the other
        // cases measure the rise above it. For example, 10.5 down to 10.2 gives about 0.0286.
        const bool falling = mode == Mode::Retreat || (mode == Mode::Full && !lows);
        for (size_t k = x; k <= e; ++k) {
            total += t.volumes[k];
            if (trunc_flag(t.flags[k]) == 66) buy += t.volumes[k];
            const double c = falling ? (px - t.prices[k]) / px : (t.prices[k] - px) / px;
            if (c > change) change = c;
        }
        out.process_volume.push_back(total);
        out.book_volume.push_back(book_volume);
        out.window_volume.push_back(ra::window_volume(t, x, window));
        out.buy_ratio.push_back(total > 0.0 ? buy / total : 0.0);
        out.price_count.push_back(ra::price_count(t.prices, x, e));
        out.max_change.push_back(change);
        out.duration_seconds.push_back((te - tx) / 1e9);
        out.start_time.push_back(tx);
        out.extreme_price.push_back(px);
    }
    return out;
}

}  // namespace qv::time_series::retreat_advance_v2
