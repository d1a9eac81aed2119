/*
 * Computes LZ76 complexity of a numeric series in three steps. symbolize maps values to byte
 * symbols, phrase_lengths parses those symbols into phrases, and lz_complexity counts the phrases,
 * optionally normalised by length and alphabet size. Sequences up to kDirectSearchMax are parsed
 * by a direct memcmp search. Longer ones use an online suffix automaton that is grown only up to
 * the text before the candidate's last symbol, so both methods see the same earlier occurrences.
 * The automaton keeps its states and edges in two vectors linked by uint32_t indices.
 */
#include "lz_complexity.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace qv::lz {

namespace {

// Up to this many quantiles, each threshold is found by its own nth_element; more quantiles sort
// once.
constexpr std::size_t kSelectQuantilesMax = 8;

// Whether s[i .. i+l) occurs at some start p < i.
bool occurs_earlier(std::span<const uint8_t> s, std::size_t i, std::size_t l)
{
    // Occurrences may overlap the candidate itself (p + l > i). Each test costs up to i * l byte
    // comparisons, which is why this search is kept to short inputs.
    for (std::size_t p = 0; p < i; ++p)
        if (std::memcmp(s.data() + p, s.data() + i, l) == 0) return true;
    return false;
}

class Automaton {
public:
    explicit Automaton(std::size_t n)
    {
        // Capacities follow the known bounds of a suffix automaton over n symbols, about 2n states
        // and 3n transitions. State 0 is the root, with len 0 and no link.
        states_.reserve(2 * n + 1);
        edges_.reserve(3 * n + 1);
        states_.emplace_back();
    }

    std::optional<uint32_t> step(uint32_t state, uint8_t x) const
    {
        // A linear walk along the state's edge chain; nullopt when there is no transition on x.
        for (uint32_t e = states_[state].first_edge; e != kNoEdge; e = edges_[e].next)
            if (edges_[e].symbol == x) return edges_[e].target;
        return std::nullopt;
    }

    uint32_t len(uint32_t state) const { return states_[state].len; }
    std::optional<uint32_t> link(uint32_t state) const { return states_[state].link; }

    // The standard online extension by one symbol.
    void extend(uint8_t x)
    {
        const auto cur = static_cast<uint32_t>(states_.size());
        SamState c;
        c.len = states_[last_].len + 1;
        states_.push_back(c);
        // Walks suffix links from the state of the whole previous prefix, adding a transition on x
        // to cur at each state that lacks one. The walk stops at the first state that already has
        // such a transition.
        std::optional<uint32_t> p = last_;
        std::optional<uint32_t> q;
        while (p) {
            q = step(*p, x);
            if (q) break;
            add_edge(*p, x, cur);
            p = states_[*p].link;
        }
        // No state had a transition on x, so x is new and cur links to the root.
        if (!p) {
            states_[cur].link = 0;
        } else if (states_[*p].len + 1 == states_[*q].len) {
            states_[cur].link = *q;
        } else {
            // Otherwise q is split. The clone takes length p.len + 1 together with q's transitions
            // and link, and both q and cur link to the clone.
            const auto clone = static_cast<uint32_t>(states_.size());
            SamState cl;
            cl.len = states_[*p].len + 1;
            cl.link = states_[*q].link;
            states_.push_back(cl);
            for (uint32_t e = states_[*q].first_edge; e != kNoEdge; e = edges_[e].next)
                add_edge(clone, edges_[e].symbol, edges_[e].target);
            states_[*q].link = clone;
            states_[cur].link = clone;
            while (p && redirect(*p, x, *q, clone)) p = states_[*p].link;
        }
        last_ = cur;
    }

private:
    struct Edge {
        uint8_t symbol;
        uint32_t target;
        uint32_t next;
    };

    void add_edge(uint32_t state, uint8_t x, uint32_t target)
    {
        // The new edge is prepended: it points to the old head of the chain and becomes the new
        // head.
        edges_.push_back({x, target, states_[state].first_edge});
        states_[state].first_edge = static_cast<uint32_t>(edges_.size() - 1);
    }

    // Redirects state's transition on x from `from` to `to`; false when it leads elsewhere or is absent.
    bool redirect(uint32_t state, uint8_t x, uint32_t from, uint32_t to)
    {
        for (uint32_t e = states_[state].first_edge; e != kNoEdge; e = edges_[e].next)
            if (edges_[e].symbol == x) {
                if (edges_[e].target != from) return false;
                edges_[e].target = to;
                return true;
            }
        return false;
    }

    std::vector<SamState> states_;
    std::vector<Edge> edges_;
    // The state that stands for the whole prefix added so far; extend starts its walk from here.
    uint32_t last_ = 0;
};

}  // namespace

std::vector<uint32_t> phrase_lengths_direct(std::span<const uint8_t> s)
{
    std::vector<uint32_t> out;
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // l grows while the candidate s[i .. i+l) occurs earlier, stopping at the first length
        // that does not.
        std::size_t l = 1;
        while (i + l <= n && occurs_earlier(s, i, l)) ++l;
        // When the loop ran past the end, the rest forms the last phrase. For example, s = 0 0 0 0
        // parses as 1 (nothing earlier), then l reaches 4 at i = 1, so the length is 4 - 1 = 3,
        // giving phrases 1, 3.
        const std::size_t len = i + l > n ? n - i : l;
        out.push_back(static_cast<uint32_t>(len));
        i += len;
    }
    return out;
}

// The candidate s[i .. i+l) occurs at a start p < i exactly when it is a substring of the prefix
// s[0 .. i+l-1): the automaton holds that prefix while s[i+l-1] is tested, so occurrences that run on into
// the phrase are found. Growing the automaton can move the matched text into a clone (the suffix link of
// its state), so the state is re-anchored after each extension.
std::vector<uint32_t> phrase_lengths_automaton(std::span<const uint8_t> s)
{
    std::vector<uint32_t> out;
    const std::size_t n = s.size();
    Automaton sam(n);
    std::size_t added = 0;
    std::size_t i = 0;
    while (i < n) {
        // Each phrase restarts matching from the root.
        uint32_t state = 0;
        std::size_t matched = 0;
        std::size_t l = 1;
        while (true) {
            // Extends the automaton up to the prefix s[0 .. i+l-1) before s[i+l-1] is tested.
            // Occurrences starting before i may thus run into the phrase, but never include the
            // tested symbol's own position.
            while (added + 1 < i + l) {
                sam.extend(s[added++]);
                while (state != 0 && sam.len(*sam.link(state)) >= matched) state = *sam.link(state);
            }
            if (i + l > n) break;
            const auto to = sam.step(state, s[i + l - 1]);
            if (!to) break;
            state = *to;
            matched = l;
            ++l;
        }
        // The same end rule as the direct search.
        const std::size_t len = i + l > n ? n - i : l;
        out.push_back(static_cast<uint32_t>(len));
        i += len;
    }
    return out;
}

std::vector<uint32_t> phrase_lengths(std::span<const uint8_t> s)
{
    // Short inputs use the direct search; both paths give the same phrases.
    return s.size() <= kDirectSearchMax ? phrase_lengths_direct(s) : phrase_lengths_automaton(s);
}

std::size_t phrase_count(std::span<const uint8_t> s) { return phrase_lengths(s).size(); }

std::size_t distinct_symbols(std::span<const uint8_t> s)
{
    // Symbols are bytes, so a 256-entry flag table counts them in one pass.
    bool seen[256] = {};
    std::size_t k = 0;
    for (uint8_t x : s)
        if (!seen[x]) {
            seen[x] = true;
            ++k;
        }
    return k;
}

Result<std::vector<uint8_t>> symbolize(View1<double> seq, const std::optional<std::vector<double>>& quantiles)
{
    const std::size_t n = seq.size;
    std::vector<uint8_t> sym(n);
    if (!quantiles) {
        bool binary = true;
        // The 0/1 test stops at the first other value; NaN fails it.
        for (std::size_t i = 0; i < n && binary; ++i) binary = seq[i] == 0.0 || seq[i] == 1.0;
        if (binary) {
            for (std::size_t i = 0; i < n; ++i) sym[i] = seq[i] == 1.0 ? 1 : 0;
            return sym;
        }
        std::unordered_map<uint64_t, uint32_t> index;
        // The reservation is capped at 65536 entries.
        index.reserve(std::min<std::size_t>(n, 1u << 16));
        for (std::size_t i = 0; i < n; ++i) {
            const auto bits = std::bit_cast<uint64_t>(seq[i]);
            // Each distinct bit pattern gets the next index, so 0.0 and -0.0 differ, and so do
            // NaNs with different payloads. Indices wrap at 256: the 257th distinct value gets
            // symbol 0, like the first.
            const auto [it, fresh] = index.try_emplace(bits, static_cast<uint32_t>(index.size()));
            sym[i] = static_cast<uint8_t>(it->second % 256);
        }
        return sym;
    }
    const auto& qs = *quantiles;
    for (double q : qs)
        if (!(q >= 0.0 && q <= 1.0)) return value_error(kQuantileRange);
    std::vector<double> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = seq[i];
    // NaN sorts after every number, so it never becomes a threshold unless the quantile reaches it.
    const auto nan_last = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
    std::vector<double> thr(qs.size());
    if (qs.size() <= kSelectQuantilesMax) {  // a few order statistics: selection instead of a full sort
        for (std::size_t k = 0; k < qs.size(); ++k) {
            // The threshold is the element at trunc(q * (n - 1)) in sorted order. For example, n =
            // 5 and q = 0.5 give position 2, the median, and q = 1 gives the largest value.
            const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(qs[k] * static_cast<double>(n - 1));
            // nth_element only needs the range to be a permutation of the values, so earlier
            // partial reorderings do not affect later selections.
            std::nth_element(sorted.begin(), at, sorted.end(), nan_last);
            thr[k] = *at;
        }
    } else {
        std::sort(sorted.begin(), sorted.end(), nan_last);
        for (std::size_t k = 0; k < qs.size(); ++k)
            thr[k] = sorted[static_cast<std::size_t>(qs[k] * static_cast<double>(n - 1))];
    }
    const std::size_t m = thr.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double x = seq[i];
        std::size_t p = 0;
        while (p < m && !(x <= thr[p])) ++p;
        sym[i] = static_cast<uint8_t>((p + 1) % 256);
    }
    return sym;
}

double normalized(std::size_t c, std::size_t n, std::size_t k)
{
    // A single value normalises to 0.
    if (n == 1) return 0.0;
    return (std::log(static_cast<double>(n)) / std::log(static_cast<double>(k))) * static_cast<double>(c) /
           static_cast<double>(n);
}

Result<double> lz_complexity(View1<double> seq, const std::optional<std::vector<double>>& quantiles, bool normalize)
{
    // An empty series returns 0 before quantiles are validated.
    if (seq.size == 0) return 0.0;
    QV_ASSIGN_OR_RETURN(auto sym, symbolize(seq, quantiles));
    const std::size_t c = phrase_count(sym);
    if (!normalize) return static_cast<double>(c);
    // A single symbol returns 0 before the alphabet check.
    if (sym.size() == 1) return 0.0;
    const std::size_t k = distinct_symbols(sym);
    // r is the full alphabet size: one more than the number of quantiles, or 2 without quantiles.
    // Fewer distinct symbols give NaN; for example, one quantile on a constant series gives k = 1
    // < 2.
    const std::size_t r = quantiles ? quantiles->size() + 1 : 2;
    if (k < r) return std::nan("");
    return normalized(c, sym.size(), k);
}

}  // namespace qv::lz
