/*
 * Chooses the peer universe for an anchor symbol on a date. It lists the codes that have entries
 * under both the date's transaction and market_data directories, and keeps those in the anchor's
 * bucket. Method "code" takes a window of consecutive codes around the anchor. Any other method
 * loads each candidate's prepared series, scores every candidate against the anchor, and keeps the
 * best-scoring ones plus the anchor, in sorted order. A "code_" prefix first narrows the
 * candidates to a wider code window and then scores with the method named after the prefix.
 */
#include "personalized_meeting_features/selection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <unordered_map>

#include "common/finite_sum.hpp"
#include "fast_csv_reader.hpp"

namespace qv::meeting {

namespace {

namespace fs = std::filesystem;

// Score kinds; each kMethods entry maps a method name to one, and rank_and_keep switches on it.
enum class Score { RetCorr, VolCorr, TurnoverCorr, BuyRatioCorr, AmplitudeCorr, BookTiltCorr, CoMove, CoBurst,
                   Granger, Multidim };

struct Method {
    const char* name;
    Score score;
    // need_trades and need_snapshots go to load_selection_prepared, so a candidate loads only the
    // data kinds its score reads.
    bool need_trades;
    bool need_snapshots;
};

// Names accepted as selection_method, either alone or after a "code_" prefix.
constexpr Method kMethods[] = {
    {"ret_corr", Score::RetCorr, false, true},         {"vol_corr", Score::VolCorr, true, false},
    {"turnover_corr", Score::TurnoverCorr, true, false}, {"buy_ratio_corr", Score::BuyRatioCorr, true, false},
    {"amplitude_corr", Score::AmplitudeCorr, false, true}, {"book_tilt_corr", Score::BookTiltCorr, false, true},
    {"co_move", Score::CoMove, false, true},           {"co_burst", Score::CoBurst, true, false},
    {"granger", Score::Granger, false, true},          {"multidim", Score::Multidim, true, true},
};

// Linear search; unknown names give nullptr, which select_symbols turns into a value error.
const Method* find_method(std::string_view name) {
    for (const auto& m : kMethods)
        if (name == m.name) return &m;
    return nullptr;
}

// Code of a directory entry: the name up to its first "_".
std::string entry_code(const std::string& name) { return name.substr(0, name.find('_')); }

// what is a message prefix that is joined with dir when the directory cannot be opened.
Result<std::vector<std::string>> list_entries(const std::string& dir, const char* what) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return runtime_error(std::string(what) + dir + ", err=" + ec.message());
    std::vector<std::string> codes;
    // An entry that cannot be read ends the walk quietly: what was listed stays.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Names that are not valid UTF-8 are skipped, not reported.
        if (!fast_csv_reader::is_valid_utf8(name)) continue;
        codes.push_back(entry_code(name));
    }
    return codes;
}

// Yields one code per market_data entry whose code also has a transaction entry.
Result<std::vector<std::string>> list_candidates(int32_t date) {
    const std::string base = data_root() + "/" + std::to_string(date);
    QV_ASSIGN_OR_RETURN(const auto trade_codes, list_entries(base + "/transaction", "读取交易目录失败: dir="));
    QV_ASSIGN_OR_RETURN(const auto snap_codes, list_entries(base + "/market_data", "读取盘口目录失败: dir="));
    const std::set<std::string> with_trades(trade_codes.begin(), trade_codes.end());
    std::vector<std::string> out;
    for (const auto& c : snap_codes)
        if (with_trades.contains(c)) out.push_back(c);
    // Ascending code order is what select_code_neighbors relies on when it takes a window of
    // neighbours.
    std::stable_sort(out.begin(), out.end());
    return out;
}

// Orders doubles by the IEEE 754 total order (negative NaN first, -0 before +0, positive NaN last).
int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<int64_t>(x);
    // Flips the magnitude bits of negatives, so a larger integer means a larger double: -2.0 ends
    // up below -1.0, which ends up below +0.
    return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

// drop_front(ra, lag)[i] is ra[i+lag] and drop_back(rc, lag)[i] is rc[i], so granger correlates
// one series with the other lagged by lag slots.
std::span<const double> drop_front(const Series& s, size_t n) { return std::span<const double>(s).subspan(n); }
std::span<const double> drop_back(const Series& s, size_t n) {
    return std::span<const double>(s).first(s.size() - n);
}

// Share of finite slot pairs whose signs agree; a zero agrees with either sign, so a=0 and c=-1
// count as agreeing.
double co_move(const Series& a, const Series& c) {
    size_t agree = 0, pairs = 0;
    for (size_t i = 0; i < kSlots; ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(c[i])) continue;
        ++pairs;
        if ((a[i] >= 0 && c[i] >= 0) || (a[i] <= 0 && c[i] <= 0)) ++agree;
    }
    return pairs == 0 ? 0.0 : static_cast<double>(agree) / static_cast<double>(pairs);
}

// Divides by all kSlots slots, not only the finite ones, so NaN slots lower the result.
double co_burst(const Series& a, const Series& c) {
    size_t both = 0;
    for (size_t i = 0; i < kSlots; ++i)
        if (std::isfinite(a[i]) && std::isfinite(c[i]) && a[i] >= 1.5 && c[i] >= 1.5) ++both;
    return static_cast<double>(both) / static_cast<double>(kSlots);
}

// Largest absolute lagged correlation over lags 1 to 3 in both directions; it is never negative.
double granger(const Series& ra, const Series& rc) {
    double best = 0.0;
    for (size_t lag = 1; lag <= 3; ++lag) {
        best = std::max(best, std::fabs(correlation(drop_front(ra, lag), drop_back(rc, lag))));
        best = std::max(best, std::fabs(correlation(drop_front(rc, lag), drop_back(ra, lag))));
    }
    return best;
}

// Skewness and excess kurtosis over all values (NaN included), 0 where undefined.
std::pair<double, double> skew_kurt(const Series& x) {
    const double m = static_cast<double>(x.size());
    double sum = 0.0;
    for (double v : x) sum += v;
    const double mu = sum / m;
    double ss = 0.0;
    for (double v : x) ss += (v - mu) * (v - mu);
    // The spread uses m-1, while the moments below divide by m.
    const double s = std::sqrt(ss / (m - 1.0));
    if (s <= 1e-12) return {0.0, 0.0};  // a NaN deviation stays NaN, as the sums make it
    double s3 = 0.0, s4 = 0.0;
    for (double v : x) {
        const double z = (v - mu) / s;
        s3 += z * z * z;
        s4 += z * z * z * z;
    }
    return {s3 / m, s4 / m - 3.0};
}

// The order of the eight entries matters: Multidim compares them position by position across
// candidates.
std::array<double, 8> summary(const SelectionPrepared& p) {
    const auto [sk, ku] = skew_kurt(p.returns);
    return {std_finite(p.returns),       std::log(mean_finite(p.volume) + 1.0), mean_finite(p.turnover_ratio),
            mean_finite(p.amplitude),    mean_finite(p.buy_ratio),              mean_finite(p.book_tilt),
            sk,                          ku};
}

std::vector<std::string> rank_and_keep(const std::vector<SelectionPrepared>& cands, size_t anchor_pos,
                                       const Method& method, size_t target) {
    const SelectionPrepared& a = cands[anchor_pos];
    std::vector<std::array<double, 8>> z;
    // Each of the eight columns is z-scored across all candidates, anchor included; a NaN or tiny
    // spread is floored to 1e-6 so the division stays defined.
    if (method.score == Score::Multidim) {
        for (const auto& c : cands) z.push_back(summary(c));
        for (size_t j = 0; j < 8; ++j) {
            std::vector<double> col;
            for (const auto& v : z) col.push_back(v[j]);
            const double mean = mean_finite(col);
            double sd = std_finite(col);
            if (!(sd > 1e-6)) sd = 1e-6;
            for (auto& v : z) v[j] = (v[j] - mean) / sd;
        }
    }
    // Keyed by symbol, so a repeated symbol keeps only its last score.
    std::unordered_map<std::string, double> scores;
    for (size_t i = 0; i < cands.size(); ++i) {
        if (i == anchor_pos) continue;
        const SelectionPrepared& c = cands[i];
        double s = 0.0;
        switch (method.score) {
            case Score::RetCorr: s = correlation(a.returns, c.returns); break;
            case Score::VolCorr: s = correlation(a.volume, c.volume); break;
            case Score::TurnoverCorr: s = correlation(a.turnover_ratio, c.turnover_ratio); break;
            case Score::BuyRatioCorr: s = correlation(a.buy_ratio, c.buy_ratio); break;
            case Score::AmplitudeCorr: s = correlation(a.amplitude, c.amplitude); break;
            case Score::BookTiltCorr: s = correlation(a.book_tilt, c.book_tilt); break;
            case Score::CoMove: s = co_move(a.returns, c.returns); break;
            case Score::CoBurst: s = co_burst(a.volume_ratio, c.volume_ratio); break;
            case Score::Granger: s = granger(a.returns, c.returns); break;
            case Score::Multidim: {
                double d = 0.0;
                for (size_t j = 0; j < 8; ++j) d += (z[i][j] - z[anchor_pos][j]) * (z[i][j] - z[anchor_pos][j]);
                // The negated Euclidean distance makes nearer candidates score higher in the
                // descending sort.
                s = -std::sqrt(d);
                break;
            }
        }
        scores[c.symbol] = s;
    }
    std::vector<std::pair<std::string, double>> ranked(scores.begin(), scores.end());
    // Sorts descending by the total-order key; equal keys fall back to ascending symbol, which
    // makes the result deterministic.
    std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        const int64_t kx = total_order_key(x.second), ky = total_order_key(y.second);
        if (kx != ky) return kx > ky;
        return x.first < y.first;
    });
    std::vector<std::string> kept;
    // Keeps target-1 leaders so that, with the anchor added, target symbols come back; for
    // target=5 that is 4 peers plus the anchor.
    for (size_t i = 0; i + 1 < target && i < ranked.size(); ++i) kept.push_back(ranked[i].first);
    kept.push_back(a.symbol);
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace

// Rejects '/', '\\', "..", and NUL anywhere in the code.
bool code_is_safe(std::string_view code) {
    return code.find('/') == std::string_view::npos && code.find('\\') == std::string_view::npos &&
           code.find("..") == std::string_view::npos && code.find('\0') == std::string_view::npos;
}

// Buckets are "68" for codes starting 68, else a leading '0', '3' or '6', else the whole first
// UTF-8 character; "688001" gives "68" and "600000" gives "6".
std::string symbol_bucket(std::string_view code) {
    if (code.empty()) return "";
    if (code.size() >= 2 && code.substr(0, 2) == "68") return "68";
    if (code[0] == '0' || code[0] == '3' || code[0] == '6') return std::string(1, code[0]);
    // The whole first character, however many bytes it takes.
    const auto lead = static_cast<unsigned char>(code[0]);
    size_t len = 1;
    // The lead byte sets the UTF-8 length; it is capped at the code's size for truncated input.
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    return std::string(code.substr(0, std::min(len, code.size())));
}

// Returns w=min(n, max(k,1)) consecutive codes roughly centred on the anchor, slid inward at the
// ends. For n=10, anchor at 9, k=4: h=1, start=8, end=10, which is short, so start becomes 6 and
// the result is codes[6..10).
Result<std::vector<std::string>> select_code_neighbors(const std::vector<std::string>& codes,
                                                       std::string_view anchor, uint64_t k) {
    if (codes.empty()) return value_error("同组股票列表为空");
    const auto it = std::find(codes.begin(), codes.end(), anchor);
    if (it == codes.end()) return value_error("未在候选股票中找到锚点股票: " + std::string(anchor));
    const size_t n = codes.size();
    const size_t j = static_cast<size_t>(it - codes.begin());
    const size_t w = static_cast<size_t>(std::min<uint64_t>(n, std::max<uint64_t>(k, 1)));
    const size_t h = (w - 1) / 2;
    size_t start = j < h ? 0 : j - h;
    const size_t end = std::min(start + w, n);
    if (end - start < w) start = end < w ? 0 : end - w;
    return std::vector<std::string>(codes.begin() + static_cast<std::ptrdiff_t>(start),
                                    codes.begin() + static_cast<std::ptrdiff_t>(end));
}

// Pearson correlation over indices finite in both inputs, cut to the shorter length; it gives 0
// when fewer than two pairs remain or either side has near-zero variance.
double correlation(std::span<const double> a, std::span<const double> b) {
    const size_t n = std::min(a.size(), b.size());
    double sa = 0.0, sb = 0.0;
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(b[i])) continue;
        sa += a[i];
        sb += b[i];
        ++m;
    }
    if (m < 2) return 0.0;
    const double ma = sa / static_cast<double>(m), mb = sb / static_cast<double>(m);
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(b[i])) continue;
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    const double d = std::sqrt(saa * sbb);
    return d > 1e-12 ? sab / d : 0.0;
}

double mean_finite(std::span<const double> x) { return finite_mean_or(x, 0.0); }

// Sample standard deviation of the finite values; 0 when fewer than two.
double std_finite(std::span<const double> x) {
    const FiniteSum f = finite_sum(x);
    if (f.count < 2) return 0.0;
    return std::sqrt(finite_squared_deviations(x, f.mean()) / static_cast<double>(f.count - 1));
}

Result<std::vector<std::string>> select_symbols(int32_t date, std::string_view anchor, uint64_t universe_size,
                                                std::string_view selection_method) {
    // The anchor check comes before any directory is listed.
    if (universe_size == 0) return value_error("universe_size 必须大于0");
    if (!code_is_safe(anchor)) {
        return value_error("股票代码不能包含路径分隔符或 \"..\": " + std::string(anchor));
    }
    const std::string bucket = symbol_bucket(anchor);
    QV_ASSIGN_OR_RETURN(auto all, list_candidates(date));
    std::vector<std::string> cands;
    for (auto& c : all)
        if (symbol_bucket(c) == bucket) cands.push_back(std::move(c));
    if (cands.empty()) return value_error("未找到与锚点同分组的股票: " + std::string(anchor));
    // Plain "code" returns the window directly, without loading any series.
    if (selection_method == "code") return select_code_neighbors(cands, anchor, universe_size);

    std::string_view method = selection_method;
    if (method.size() >= 5 && method.substr(0, 5) == "code_") {
        // The pre-window is max(300, 3·universe_size) codes; when tripling would overflow it falls
        // back to every candidate, and it is then capped at the candidate count.
        uint64_t k = universe_size > std::numeric_limits<uint64_t>::max() / 3
                         ? cands.size()
                         : std::max<uint64_t>(300, 3 * universe_size);
        k = std::min<uint64_t>(k, cands.size());
        QV_ASSIGN_OR_RETURN(cands, select_code_neighbors(cands, anchor, k));
        method = method.substr(5);
    }
    const Method* m = find_method(method);
    if (m == nullptr) return value_error("不支持的selection_method: " + std::string(method));

    std::vector<SelectionPrepared> loaded;
    loaded.reserve(cands.size());
    for (const auto& c : cands) {
        // A failure to load any one candidate aborts the whole selection.
        QV_ASSIGN_OR_RETURN(auto p, load_selection_prepared(date, c, m->need_trades, m->need_snapshots));
        loaded.push_back(std::move(p));
    }
    const auto anchor_it = std::find_if(loaded.begin(), loaded.end(),
                                        [&](const SelectionPrepared& p) { return p.symbol == anchor; });
    // Reached when the anchor had no listed entries in its bucket, because only the code-window
    // paths check for it earlier.
    if (anchor_it == loaded.end()) return value_error("未找到锚点股票: " + std::string(anchor));
    const size_t target = static_cast<size_t>(std::min<uint64_t>(universe_size, loaded.size()));
    // When the universe is at least as large as the loaded set, all symbols return sorted and no
    // scoring is done.
    if (target >= loaded.size()) {
        std::vector<std::string> codes;
        for (const auto& p : loaded) codes.push_back(p.symbol);
        std::sort(codes.begin(), codes.end());
        return codes;
    }
    return rank_and_keep(loaded, static_cast<size_t>(anchor_it - loaded.begin()), *m, target);
}

}  // namespace qv::meeting
