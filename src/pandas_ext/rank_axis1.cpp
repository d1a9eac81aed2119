/*
 * Ranks each row of a 2-D float64 array. rank_axis1 splits the rows into blocks of sixteen, and
 * each block owns one RankScratch. For one row, rank_values sets the NaN columns aside, sorts the
 * remaining values by an order-preserving integer key, gives each tie group its rank and scatters
 * the ranks back to their columns. Short rows use insertion sort and longer ones an LSD radix
 * sort; rows of at least 2^18 valid values sort and scatter in parallel on the shared pool. Both
 * sorts are stable, so equal values keep their column order.
 */
#include "pandas_ext/rank_axis1.hpp"

#include "common/pool.hpp"
#include "common/rank_ties.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace qv::pandas_ext {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Digit width of one radix pass: six passes at shifts 0, 11, …, 55 cover the 64-bit key, and the
// last pass takes the top 9 bits.
constexpr size_t kRadixBits = 11;
constexpr size_t kRadixBuckets = size_t(1) << kRadixBits;
// Rows with at most this many valid values use insertion sort instead of radix passes.
constexpr size_t kSmallRow = 96;

// Order-preserving map of a non-NaN double onto an unsigned key; -0.0 maps with 0.0 so equal
// values keep their column order.
uint64_t order_key(double v, bool ascending) {
    // The comparison is true for both -0.0 and +0.0, so the two share one key.
    if (v == 0.0) v = 0.0;
    uint64_t b = std::bit_cast<uint64_t>(v);
    // Negative doubles have every bit flipped, so a larger magnitude gets a smaller key;
    // non-negative ones get the sign bit set, which puts them above every negative. E.g. 1.0
    // (0x3FF0…) becomes 0xBFF0…, while -1.0 (0xBFF0…) becomes 0x400F…, so -1 keys below 1.
    b = (b & 0x8000000000000000ull) ? ~b : (b | 0x8000000000000000ull);
    // Flipping every bit reverses the order for descending ranks, and equal values still get equal
    // keys.
    return ascending ? b : ~b;
}

// Rows at least this long sort on the shared pool.
constexpr size_t kParallelSort = size_t(1) << 18;
// Rows per chunk; each chunk owns one histogram of kRadixBuckets counters in place.
constexpr size_t kSortChunk = size_t(1) << 16;

// The same LSD radix passes with the keys cut into fixed chunks: each chunk counts its digits, the
// counts give every (digit, chunk) its place in digit-major, chunk-minor order, and the chunks
// scatter in parallel. Each pass stays stable, so the order is that of the sequential sort.
void parallel_radix(RankScratch& s, uint64_t varying) {
    const size_t n = s.keys.size();
    const size_t chunks = (n + kSortChunk - 1) / kSortChunk;
    const uint64_t mask = kRadixBuckets - 1;
    // Entry c*kRadixBuckets + b holds chunk c's count of digit b, and after the prefix sum it
    // holds the next output slot for that digit in that chunk.
    std::vector<size_t> place(chunks * kRadixBuckets);
    auto arena = pool::shared_arena();
    for (size_t shift = 0; shift < 64; shift += kRadixBits) {
        // A digit that every key shares would leave the order unchanged, so its pass is skipped.
        if (((varying >> shift) & mask) == 0) continue;
        arena.parallel_for(0, chunks, [&](size_t c) {
            size_t* h = place.data() + c * kRadixBuckets;
            std::fill(h, h + kRadixBuckets, size_t(0));
            for (size_t i = c * kSortChunk; i < std::min(n, (c + 1) * kSortChunk); ++i)
                ++h[(s.keys[i] >> shift) & mask];
        });
        // Prefix sum in digit-major, chunk-minor order, so earlier chunks get earlier slots and
        // the pass stays stable. E.g. with two chunks holding 3 and 2 keys of digit 0, chunk 0
        // writes from slot 0, chunk 1 from slot 3, and digit 1 starts at 5.
        size_t sum = 0;
        for (size_t b = 0; b < kRadixBuckets; ++b) {
            for (size_t c = 0; c < chunks; ++c) {
                const size_t k = place[c * kRadixBuckets + b];
                place[c * kRadixBuckets + b] = sum;
                sum += k;
            }
        }
        arena.parallel_for(0, chunks, [&](size_t c) {
            size_t* at = place.data() + c * kRadixBuckets;
            for (size_t i = c * kSortChunk; i < std::min(n, (c + 1) * kSortChunk); ++i) {
                // Each chunk fills only its own slot ranges, so the parallel scatter writes
                // disjoint positions.
                const size_t pos = at[(s.keys[i] >> shift) & mask]++;
                s.key_tmp[pos] = s.keys[i];
                s.col_tmp[pos] = s.columns[i];
            }
        });
        // Swapping makes the next pass read this pass's output without a copy.
        s.keys.swap(s.key_tmp);
        s.columns.swap(s.col_tmp);
    }
}

// Stable sort of (value, column) pairs by value; equal values keep column order.
void sort_valid(RankScratch& s, bool ascending) {
    const size_t n = s.values.size();
    s.keys.resize(n);
    for (size_t i = 0; i < n; ++i) s.keys[i] = order_key(s.values[i], ascending);
    if (n <= kSmallRow) {
        // Insertion sort: stable and quickest on short rows.
        for (size_t i = 1; i < n; ++i) {
            const uint64_t k = s.keys[i];
            const uint32_t c = s.columns[i];
            const double v = s.values[i];
            size_t j = i;
            while (j > 0 && s.keys[j - 1] > k) {
                s.keys[j] = s.keys[j - 1];
                s.columns[j] = s.columns[j - 1];
                // Values move with the keys here because the early return below skips the recovery
                // loop.
                s.values[j] = s.values[j - 1];
                --j;
            }
            s.keys[j] = k;
            s.columns[j] = c;
            s.values[j] = v;
        }
        return;
    }
    // LSD radix sort, stable per pass; passes whose digit is shared by every key are skipped.
    s.key_tmp.resize(n);
    s.col_tmp.resize(n);
    // The bitwise OR and AND over all keys differ exactly in the bits where some keys differ. E.g.
    // keys 1010 and 1000 give OR 1010 and AND 1000, so varying is 0010 and only the digit holding
    // bit 1 needs a pass.
    uint64_t all_or = 0, all_and = ~uint64_t(0);
    for (uint64_t k : s.keys) {
        all_or |= k;
        all_and &= k;
    }
    const uint64_t varying = all_or ^ all_and;
    if (n >= kParallelSort) {
        parallel_radix(s, varying);
    } else {
    // Sequential path: one histogram of 2048 counters on the stack, reused by every pass.
    size_t counts[kRadixBuckets];
    for (size_t shift = 0; shift < 64; shift += kRadixBits) {
        const uint64_t mask = (kRadixBuckets - 1);
        if (((varying >> shift) & mask) == 0) continue;
        std::fill(std::begin(counts), std::end(counts), size_t(0));
        for (size_t i = 0; i < n; ++i) ++counts[(s.keys[i] >> shift) & mask];
        size_t sum = 0;
        for (size_t b = 0; b < kRadixBuckets; ++b) {
            const size_t c = counts[b];
            counts[b] = sum;
            sum += c;
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t pos = counts[(s.keys[i] >> shift) & mask]++;
            s.key_tmp[pos] = s.keys[i];
            s.col_tmp[pos] = s.columns[i];
        }
        s.keys.swap(s.key_tmp);
        s.columns.swap(s.col_tmp);
    }
    }
    // Values in sorted order: recover them from the keys.
    for (size_t i = 0; i < n; ++i) {
        // Inverse of order_key: undo the descending flip, then clear the sign bit of former
        // non-negatives or flip back former negatives. -0.0 returns as +0.0.
        uint64_t b = ascending ? s.keys[i] : ~s.keys[i];
        b = (b & 0x8000000000000000ull) ? (b & ~0x8000000000000000ull) : ~b;
        s.values[i] = std::bit_cast<double>(b);
    }
}

// Number of distinct valid values, counted ascending with the tie tolerance.
size_t distinct_count(const std::vector<double>& sorted, bool ascending) {
    const size_t n = sorted.size();
    if (n == 0) return 0;
    size_t d = 1;
    // The walk runs from the smallest value to the largest whichever way the row was sorted, and
    // compares each value with the value that opened the current group.
    double last = ascending ? sorted[0] : sorted[n - 1];
    for (size_t i = 1; i < n; ++i) {
        const double v = ascending ? sorted[i] : sorted[n - 1 - i];
        if (!qv::rank_ties(v, last)) {
            ++d;
            last = v;
        }
    }
    return d;
}

}  // namespace

// Names must match exactly; anything else gives nullopt, which the callers turn into a value
// error.
std::optional<RankMethod> parse_rank_method(std::string_view name) {
    if (name == "average") return RankMethod::Average;
    if (name == "min") return RankMethod::Min;
    if (name == "max") return RankMethod::Max;
    if (name == "first") return RankMethod::First;
    if (name == "dense") return RankMethod::Dense;
    return std::nullopt;
}

std::optional<NaOption> parse_na_option(std::string_view name) {
    if (name == "keep") return NaOption::Keep;
    if (name == "top") return NaOption::Top;
    if (name == "bottom") return NaOption::Bottom;
    return std::nullopt;
}

qv::Status rank_values(const double* src, ptrdiff_t stride, size_t m, std::string_view method,
                       bool ascending, std::string_view na_option, double* out,
                       RankScratch& s) {
    // Every slot starts as NaN, so early returns and NaN columns under keep read NaN.
    std::fill(out, out + m, kNaN);
    if (m == 0) return qv::ok();
    const auto na = parse_na_option(na_option);
    // The option is checked before any value is read, so a bad na_option fails even for a row of
    // only NaN.
    if (!na) return qv::value_error(kUnsupportedNaOption + std::string(na_option) + kAcceptedNaOptions);

    s.values.clear();
    s.columns.clear();
    s.nan_columns.clear();
    for (size_t c = 0; c < m; ++c) {
        // stride counts elements, so a non-contiguous row is read in place.
        const double x = src[ptrdiff_t(c) * stride];
        if (std::isnan(x)) {
            s.nan_columns.push_back(uint32_t(c));
        } else {
            s.values.push_back(x);
            s.columns.push_back(uint32_t(c));
        }
    }
    const size_t nn = s.nan_columns.size();
    const size_t nv = s.values.size();
    // NaN columns get ranks only under top or bottom. An all-NaN row under keep returns here,
    // before the method is parsed.
    const bool rank_nans = nn > 0 && *na != NaOption::Keep;
    if (nv == 0 && !rank_nans) return qv::ok();
    const auto meth = parse_rank_method(method);
    if (!meth) return qv::value_error(kUnsupportedRankMethod + std::string(method) + kAcceptedRankMethods);

    if (nv > 0) sort_valid(s, ascending);
    // Under top, every valid rank shifts by the NaN count: with 2 NaNs the smallest valid value
    // ranks 3.
    const double o = *na == NaOption::Top ? double(nn) : 0.0;
    const double dn = double(nn), dv = double(nv);

    // All NaNs form one tie group placed before or after the valid values. E.g. bottom with dv=3
    // and dn=2: min gives 4, max 5, average (4+5)/2=4.5, and first gives 4 and 5 in column order.
    if (rank_nans) {
        const bool top = *na == NaOption::Top;
        // Dense at the bottom needs the number of valid tie groups; at the top every NaN is rank 1
        // and the count is not used.
        const size_t distinct = (*meth == RankMethod::Dense && !top) ? distinct_count(s.values, ascending) : 0;
        for (size_t q = 0; q < nn; ++q) {
            double r = 0.0;
            switch (*meth) {
                case RankMethod::Min: r = top ? 1.0 : dv + 1.0; break;
                case RankMethod::Max: r = top ? dn : dv + dn; break;
                case RankMethod::First: r = (top ? 0.0 : dv) + double(q + 1); break;
                case RankMethod::Dense:
                    r = top ? 1.0 : double(distinct) + 1.0;
                    break;
                case RankMethod::Average:
                    r = top ? (dn + 1.0) / 2.0 : ((dv + 1.0) + (dv + dn)) * 0.5;
                    break;
            }
            out[s.nan_columns[q]] = r;
        }
    }

    // Ranks in sorted order, written over the sorted values once a group's extent is known, then
    // scattered to their columns (in parallel for long rows: the writes land anywhere).
    double* ranks = s.values.data();
    if (*meth == RankMethod::First) {
        // The position in sorted order is enough because the stable sort kept equal values in
        // column order.
        for (size_t k = 0; k < nv; ++k) ranks[k] = o + double(k) + 1.0;
    } else {
        size_t group = 0;
        for (size_t k = 0; k < nv;) {
            // A group grows while rank_ties holds against its first member k, not against the
            // previous member.
            size_t e = k + 1;
            while (e < nv && qv::rank_ties(s.values[e], s.values[k])) ++e;
            ++group;
            double r = 0.0;
            switch (*meth) {
                case RankMethod::Min: r = o + double(k) + 1.0; break;
                case RankMethod::Max: r = o + double(e); break;
                // Mean of positions k+1 … e: e.g. k=2 and e=5 give (3+5)/2=4.
                case RankMethod::Average: r = o + double(k + 1 + e) / 2.0; break;
                case RankMethod::Dense: r = o + double(group); break;
                case RankMethod::First: break;
            }
            // Only [k, e) is overwritten, so the next group still compares the original values
            // from e on.
            std::fill(ranks + k, ranks + e, r);
            k = e;
        }
    }
    auto scatter = [&](size_t lo, size_t hi) {
        for (size_t q = lo; q < hi; ++q) out[s.columns[q]] = ranks[q];
    };
    // Columns are distinct, so the chunks write disjoint slots of out.
    if (nv >= kParallelSort) {
        const size_t chunks = (nv + kSortChunk - 1) / kSortChunk;
        pool::shared_arena().parallel_for(0, chunks, [&](size_t c) {
            scatter(c * kSortChunk, std::min(nv, (c + 1) * kSortChunk));
        });
    } else {
        scatter(0, nv);
    }
    return qv::ok();
}

Result<std::vector<double>> rank_axis1(qv::View2<double> data, std::string_view method,
                                       bool ascending, std::string_view na_option) {
    std::vector<double> out(data.rows * data.cols);
    // Column numbers are held as uint32_t in the scratch buffers.
    if (data.cols >= std::numeric_limits<uint32_t>::max()) {
        return qv::value_error("列数过多");
    }
    // With no cells, out is empty and returns before na_option is checked.
    if (data.cols == 0 || data.rows == 0) return out;
    // na_option is checked once here; an unknown method surfaces only from rank_values.
    if (!parse_na_option(na_option)) {
        return qv::value_error(kUnsupportedNaOption + std::string(na_option) + kAcceptedNaOptions);
    }
    // Rows are independent: blocks of rows run on the shared pool, each with its own buffers. Every
    // failure is the same unknown method, so any failing block's error stands for all.
    constexpr size_t kRowsPerTask = 16;
    const size_t tasks = (data.rows + kRowsPerTask - 1) / kRowsPerTask;
    // One slot per task, so blocks record errors without shared writes.
    std::vector<std::optional<qv::Error>> failed(tasks);
    auto rank_rows = [&](size_t t) {
        // The scratch is per task, and its buffers are reused across the task's rows.
        RankScratch scratch;
        for (size_t r = t * kRowsPerTask; r < std::min(data.rows, (t + 1) * kRowsPerTask); ++r) {
            // &data(r, 0) with col_stride steps across row r's columns.
            auto st = rank_values(&data(r, 0), data.col_stride, data.cols, method, ascending, na_option,
                                  out.data() + r * data.cols, scratch);
            if (!st) {
                failed[t] = st.error();
                // A failure stops only this block; other blocks run to their end.
                return;
            }
        }
    };
    // Small inputs, a single task or fewer than 16384 cells, run on the calling thread.
    if (tasks == 1 || data.cols * data.rows < (size_t(1) << 14)) {
        for (size_t t = 0; t < tasks; ++t) rank_rows(t);
    } else {
        pool::shared_arena().parallel_for(0, tasks, rank_rows);
    }
    // The first recorded error in block order is returned.
    for (auto& f : failed) {
        if (f) return *f;
    }
    return out;
}

}  // namespace qv::pandas_ext
