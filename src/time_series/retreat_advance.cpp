/*
 * Finds local price highs in trades that have a large order-book entry nearby, then measures what
 * happens up to the trade that first exceeds the high by 0.1%. `analyze_retreat_advance` checks
 * lengths, gets the highs from `local_extremes`, derives a large-volume threshold from a
 * percentile of book volumes, and keeps only highs with a large entry within the time window and
 * price tolerance. For each high with a breakout it pushes one value into each of six vectors, so
 * all six always have the same length.
 */
#include "time_series/retreat_advance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace qv::time_series::retreat_advance {

namespace {

// Marks an index that has no differing price on that side.
constexpr size_t kNone = std::numeric_limits<size_t>::max();

bool differs(double a, double b) { return !(std::fabs(a - b) <= kPriceEpsilon); }  // NaN differs

// Converts to int64, saturating at the range limits and mapping NaN to 0.
int64_t saturating_i64(double x)
{
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// For every index, the nearest index on one side whose price differs from it. A run of exactly equal finite
// prices shares its answer, so ordinary tick data costs one pass.
std::vector<size_t> nearest_differing(View1<double> p, bool backwards)
{
    const size_t n = p.size;
    std::vector<size_t> out(n, kNone);
    for (size_t step = 0; step < n; ++step) {
        // The backward pass runs left to right and the forward pass runs right to left, so out[nb]
        // is always filled before index k reuses it.
        const size_t k = backwards ? step : n - 1 - step;
        const bool has_neighbour = backwards ? k > 0 : k + 1 < n;
        if (!has_neighbour) continue;
        const size_t nb = backwards ? k - 1 : k + 1;
        if (p[nb] == p[k] && std::isfinite(p[k])) {  // equal infinities differ by NaN: they count as differing
            out[k] = out[nb];
            continue;
        }
        // Prices within kPriceEpsilon of p[k] count as equal and are passed over.
        for (size_t j = nb;; j = backwards ? j - 1 : j + 1) {
            if (differs(p[j], p[k])) {
                out[k] = j;
                break;
            }
            if (backwards ? j == 0 : j + 1 == n) break;
        }
    }
    return out;
}

}  // namespace

// Endpoints are never reported. High needs both nearest differing prices strictly lower. The other
// kind needs neither side lower. Every tick of a plateau is reported: prices 1, 3, 3, 2 give highs
// at 1 and 2.
std::vector<size_t> local_extremes(View1<double> p, ExtremeKind kind)
{
    std::vector<size_t> out;
    const size_t n = p.size;
    if (n < 3) return out;
    const auto before = nearest_differing(p, true), after = nearest_differing(p, false);
    for (size_t k = 1; k + 1 < n; ++k) {
        // Ticks with no differing price on one side are skipped.
        if (before[k] == kNone || after[k] == kNone) continue;
        const double a = p[before[k]], b = p[after[k]];
        const bool hit = kind == ExtremeKind::High ? (a < p[k] && b < p[k]) : (!(a < p[k]) && !(b < p[k]));
        if (hit) out.push_back(k);
    }
    return out;
}

// Index = trunc(percentile · m / 100), clamped to [0, m-1]. Example: m = 10 and percentile 90 give
// index 9, the largest value. `analyze_retreat_advance` calls this only after the empty-book
// check.
double volume_threshold(View1<double> volumes, double percentile, NonFinite rule)
{
    std::vector<double> v(volumes.size);
    for (size_t i = 0; i < v.size(); ++i) v[i] = volumes[i];
    // Non-finite values, including infinities, are moved behind the finite ones in their original
    // order, and only the finite part is sorted.
    if (rule == NonFinite::AfterFinite) {
        auto mid = std::stable_partition(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
        std::stable_sort(v.begin(), mid);
    } else {  // numbers ascending (infinities included), NaN after them all
        std::stable_sort(v.begin(), v.end(),
                         [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    }
    const auto m = static_cast<int64_t>(v.size());
    const int64_t r = std::min(m - 1, std::max<int64_t>(0, saturating_i64(percentile * static_cast<double>(m) / 100.0)));
    return v[static_cast<size_t>(r)];
}

// Rounds to thousandths, so 10.0004 and 10.0 share the key 10000.
int64_t price_key(double price) { return saturating_i64(std::round(price * 1000.0)); }

// Counts distinct keys over the inclusive range begin..end.
double price_count(View1<double> prices, size_t begin, size_t end)
{
    std::unordered_set<int64_t> keys;
    for (size_t k = begin; k <= end; ++k) keys.insert(price_key(prices[k]));
    return static_cast<double>(keys.size());
}

// Sums trade volumes from start onward while each trade is within window of the start time,
// inclusive.
double window_volume(const Trades& t, size_t start, double window)
{
    double s = 0.0;
    for (size_t k = start; k < t.times.size && t.times[k] - t.times[start] <= window; ++k) s += t.volumes[k];
    return s;
}

Status check_inputs(const Trades& t, const OrderBook& book)
{
    const size_t n = t.times.size;
    if (t.prices.size != n || t.volumes.size != n || t.flags.size != n) return value_error(kTradeLengths);
    const size_t m = book.times.size;
    if (book.prices.size != m || book.volumes.size != m) return value_error(kBookLengths);
    // Trades may be empty, but the book may not.
    if (m == 0) return value_error(kEmptyBook);
    return ok();
}

std::vector<size_t> large_entries(View1<double> volumes, double threshold)
{
    std::vector<size_t> large;
    for (size_t i = 0; i < volumes.size; ++i)
        if (volumes[i] >= threshold) large.push_back(i);
    return large;
}

// The time test is inclusive and the price test is strict.
bool large_entry_near(const OrderBook& book, const std::vector<size_t>& large, double time, double price,
                      double window, double tolerance)
{
    for (size_t i : large)
        if (std::fabs(book.times[i] - time) <= window && std::fabs(book.prices[i] - price) < tolerance) return true;
    return false;
}

Result<Result6> analyze_retreat_advance(const Trades& t, const OrderBook& book, double volume_percentile,
                                        double time_window_minutes)
{
    QV_TRY_STATUS(check_inputs(t, book));
    const size_t n = t.times.size, m = book.times.size;

    // Minutes are converted to nanoseconds to match the time unit.
    const double window = time_window_minutes * 60.0 * 1e9;  // nanoseconds, as the trade times
    // The breakout is searched for over four windows after the high.
    const double search = 4.0 * window;
    const auto highs = local_extremes(t.prices, ExtremeKind::High);
    const double threshold = volume_threshold(book.volumes, volume_percentile, NonFinite::SortedAsNumbers);
    const auto large = large_entries(book.volumes, threshold);

    Result6 out;
    for (size_t h : highs) {
        const double ph = t.prices[h], th = t.times[h];
        if (!large_entry_near(book, large, th, ph, window, kRelativeTolerance * ph)) continue;
        // e = 0 can mean "not found" because highs are never at index 0, so any breakout index is
        // at least 2.
        size_t e = 0;
        for (size_t j = h + 1; j < n; ++j) {
            // The price test runs before the time test, so the first trade past the search span is
            // still checked for a breakout.
            if (t.prices[j] > 1.001 * ph) {
                e = j;
                break;
            }
            // A NaN time also ends the search.
            if (!(t.times[j] - th <= search)) break;
        }
        if (e == 0) continue;
        const double te = t.times[e];

        double book_volume = 0.0;
        // Takes the volume of the first book entry between the high and the breakout at the high's
        // price, or 0 if there is none.
        for (size_t i = 0; i < m; ++i)
            if (th <= book.times[i] && book.times[i] <= te && std::fabs(book.prices[i] - ph) < kRelativeTolerance * ph) {
                book_volume = book.volumes[i];
                break;
            }
        double total = 0.0, buy = 0.0, decline = 0.0;
        // Covers the high and breakout trades inclusive. Positive flags count as buys. The decline
        // is the largest relative drop below the high, and 0 when the price never falls below it.
        for (size_t k = h; k <= e; ++k) {
            total += t.volumes[k];
            if (t.flags[k] > 0.0) buy += t.volumes[k];
            const double d = (ph - t.prices[k]) / ph;
            if (d > decline) decline = d;
        }
        out.process_volume.push_back(total);
        out.book_volume.push_back(book_volume);
        out.window_volume.push_back(window_volume(t, h, window));
        // A zero total volume gives a buy ratio of 0 rather than NaN.
        out.buy_ratio.push_back(total > 0.0 ? buy / total : 0.0);
        out.price_count.push_back(price_count(t.prices, h, e));
        out.max_decline.push_back(decline);
    }
    return out;
}

}  // namespace qv::time_series::retreat_advance
