/*
 * Measures how many rewriting operations turn one word into another, where an operation exchanges
 * two bytes among the first four positions or exchanges two ASCII digits throughout the word. A
 * check on UTF-8 code point counts first rules out pairs that are not rearrangements of each
 * other. A breadth-first search over compact states then counts operations, up to six. A tolerance
 * variant compares character counts and mismatched positions instead of searching whenever
 * tolerance is above zero, and two matrix builders apply these measures to every pair in a list.
 */
#include "text/string_proximity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qv::text::string_proximity {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Search depth limit: a pair needing more operations than this comes back NaN.
constexpr int kMaxSteps = 6;

// Every pair of the four head positions; Search::run skips pairs that reach past a shorter word's
// end.
constexpr std::pair<size_t, size_t> kSwapPairs[] = {{0, 1}, {0, 2}, {0, 3},
                                                    {1, 2}, {1, 3}, {2, 3}};

// Code points of UTF-8 text; a byte that starts no valid sequence counts as a character of its own.
std::vector<uint32_t> code_points(std::string_view s) {
    std::vector<uint32_t> out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        size_t len = 1;
        uint32_t cp = c;
        // Lead bytes 0xC0 to 0xF7 set the sequence length and their payload bits; any other byte,
        // a stray continuation byte included, stays a one-byte unit that is valid only below 0x80.
        if (c >= 0xc0 && c < 0xe0) { len = 2; cp = c & 0x1f; }
        else if (c >= 0xe0 && c < 0xf0) { len = 3; cp = c & 0x0f; }
        else if (c >= 0xf0 && c < 0xf8) { len = 4; cp = c & 0x07; }
        // A sequence cut off by the end of the text, or one followed by a byte that is not of the
        // form 10xxxxxx, is invalid: only its lead byte is consumed, and decoding starts afresh at
        // the next byte.
        bool ok = len == 1 ? c < 0x80 : i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        if (!ok) {
            out.push_back(0x110000u + c);  // outside Unicode: cannot collide with a real character
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::unordered_map<uint32_t, int64_t> char_counts(const std::vector<uint32_t>& cps) {
    std::unordered_map<uint32_t, int64_t> counts;
    for (uint32_t c : cps) ++counts[c];
    return counts;
}

}  // namespace

// Example: "ab1" and "1ba" pass, while "aab" and "abb" fail on counts; byte lengths are compared
// first, so words of different length are never decoded.
bool can_transform(std::string_view word1, std::string_view word2) {
    if (word1.size() != word2.size()) return false;
    const auto c1 = char_counts(code_points(word1));
    const auto c2 = char_counts(code_points(word2));
    if (c1.size() != c2.size()) return false;
    for (const auto& [ch, n] : c1) {
        const auto it = c2.find(ch);
        if (it == c2.end() || it->second != n) return false;
    }
    return true;
}

namespace {

// A search state is word1 after some operations. Bytes from position 4 on are only ever changed by
// digit exchanges, so a state is fully given by its first (up to) four bytes and by where each
// digit occurring in that tail has been sent: a few bytes, whatever the word's length.
struct State {
    // The first (up to four) bytes of the current word, the only positions byte swaps touch; slots
    // past a shorter word stay zero.
    std::array<uint8_t, 4> head{};
    std::array<uint8_t, 10> sent{};  // digit d of the tail now reads as digit sent[d]
};

struct StateKey {
    uint64_t a, b;
    bool operator==(const StateKey&) const = default;
};

struct StateKeyHash {
    size_t operator()(const StateKey& k) const noexcept {
        uint64_t h = k.a * 0x9e3779b97f4a7c15ull ^ (k.b + 0x632be59bd9b4e019ull);
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ull;
        return size_t(h ^ (h >> 32));
    }
};

// Breadth-first search from word1 to word2 over States. The constructor reduces the tail (bytes
// from position 4) to a required digit mapping and marks words that the operations cannot reach,
// and run expands the levels up to kMaxSteps.
class Search {
public:
    Search(std::string_view w1, std::string_view w2) : head_len_(std::min<size_t>(4, w1.size())) {
        for (size_t p = 0; p < head_len_; ++p) {
            root_.head[p] = uint8_t(w1[p]);
            target_head_[p] = uint8_t(w2[p]);
        }
        for (int d = 0; d < 10; ++d) root_.sent[size_t(d)] = uint8_t(d);
        need_.fill(0xff);
        // Each tail digit d must end up as need_[d], and a non-digit tail byte must already match.
        // Example: tail "12" against "21" needs 1→2 and 2→1, while tail "11" against "12" asks
        // digit 1 for two targets and is unreachable.
        for (size_t p = head_len_; p < w1.size(); ++p) {
            const uint8_t c1 = uint8_t(w1[p]), c2 = uint8_t(w2[p]);
            if (!is_digit(c1)) {
                if (c1 != c2) reachable_ = false;  // no operation reaches this byte
                continue;
            }
            const size_t d = size_t(c1 - '0');
            tail_digits_ |= 1u << d;
            if (!is_digit(c2) || (need_[d] != 0xff && need_[d] != c2 - '0')) reachable_ = false;
            need_[d] = uint8_t(c2 - '0');
        }
    }

    // Returns the level, counted from 1, at which the target first appears, or NaN when it is
    // unreachable or needs more than kMaxSteps operations.
    double run() {
        if (!reachable_) return std::numeric_limits<double>::quiet_NaN();
        std::unordered_set<StateKey, StateKeyHash> visited;
        std::vector<State> level{root_}, next;
        visited.insert(key(root_));
        for (int steps = 0; steps < kMaxSteps && !level.empty(); ++steps) {
            next.clear();
            for (const State& s : level) {
                // A successor equal to the target ends the search: breadth-first order leaves no
                // shorter path.
                auto offer = [&](const State& n) {
                    if (is_target(n)) return true;
                    // States first found at the last allowed level are not queued, since expanding
                    // them could only lead to paths longer than kMaxSteps.
                    if (steps + 1 < kMaxSteps && visited.insert(key(n)).second) next.push_back(n);
                    return false;
                };
                for (const auto& [a, b] : kSwapPairs) {
                    // Swapping two equal bytes changes nothing, so such a swap is not tried.
                    if (b >= head_len_ || s.head[a] == s.head[b]) continue;
                    State n = s;
                    std::swap(n.head[a], n.head[b]);
                    if (offer(n)) return double(steps + 1);
                }
                // Only pairs of digits that both currently appear somewhere in the word are
                // exchanged.
                const unsigned present = digits_present(s);
                for (int d1 = 0; d1 < 10; ++d1) {
                    if (!(present & (1u << d1))) continue;
                    for (int d2 = d1 + 1; d2 < 10; ++d2) {
                        if (!(present & (1u << d2))) continue;
                        State n = s;
                        exchange(n, uint8_t(d1), uint8_t(d2));
                        if (offer(n)) return double(steps + 1);
                    }
                }
            }
            level.swap(next);
        }
        return std::numeric_limits<double>::quiet_NaN();
    }

private:
    static bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

    // Bit d is set when digit d appears in the head or is the current image of some tail digit.
    unsigned digits_present(const State& s) const {
        unsigned m = 0;
        for (size_t p = 0; p < head_len_; ++p) {
            if (is_digit(s.head[p])) m |= 1u << (s.head[p] - '0');
        }
        for (size_t d = 0; d < 10; ++d) {
            if (tail_digits_ & (1u << d)) m |= 1u << s.sent[d];
        }
        return m;
    }

    // Swaps d1 and d2 in the head bytes and in the tail mapping, which relabels every tail
    // position at once. Example: the mapping {1→1, 2→2} exchanged by (1, 2) becomes {1→2, 2→1}.
    void exchange(State& s, uint8_t d1, uint8_t d2) const {
        const uint8_t c1 = uint8_t('0' + d1), c2 = uint8_t('0' + d2);
        for (size_t p = 0; p < head_len_; ++p) {
            if (s.head[p] == c1) s.head[p] = c2;
            else if (s.head[p] == c2) s.head[p] = c1;
        }
        for (auto& v : s.sent) {
            if (v == d1) v = d2;
            else if (v == d2) v = d1;
        }
    }

    bool is_target(const State& s) const {
        for (size_t p = 0; p < head_len_; ++p) {
            if (s.head[p] != target_head_[p]) return false;
        }
        for (size_t d = 0; d < 10; ++d) {
            if ((tail_digits_ & (1u << d)) && s.sent[d] != need_[d]) return false;
        }
        return true;
    }

    // Equal keys exactly when the states spell the same bytes: digits absent from the tail do not
    // count.
    StateKey key(const State& s) const {
        // Head bytes fill the low 32 bits of a. Tail-digit images go in 4-bit fields, digits 0 to
        // 7 in a's upper half and 8 and 9 in b. A digit absent from the tail gets 0xf, which is
        // above any digit.
        uint64_t a = 0, b = 0;
        for (size_t p = 0; p < 4; ++p) a |= uint64_t(s.head[p]) << (8 * p);
        for (size_t d = 0; d < 10; ++d) {
            const uint64_t v = (tail_digits_ & (1u << d)) ? s.sent[d] : 0xf;
            if (d < 8) a |= v << (32 + 4 * d);
            else b |= v << (4 * (d - 8));
        }
        return {a, b};
    }

    size_t head_len_;
    State root_;
    std::array<uint8_t, 4> target_head_{};
    std::array<uint8_t, 10> need_{};
    unsigned tail_digits_ = 0;
    bool reachable_ = true;
};

}  // namespace

// Checks run cheapest first: byte lengths, then equality, then character counts, then the search.
double find_min_operations(std::string_view word1, std::string_view word2) {
    if (word1.size() != word2.size()) return kNaN;
    if (word1 == word2) return 0.0;
    if (!can_transform(word1, word2)) return kNaN;
    return Search(word1, word2).run();
}

double check_string_proximity(std::string_view word1, std::string_view word2) {
    if (!can_transform(word1, word2)) return kNaN;
    if (word1 == word2) return 0.0;
    return find_min_operations(word1, word2);
}

double check_string_proximity_with_tolerance(std::string_view word1, std::string_view word2,
                                             uint64_t tolerance) {
    if (word1.size() != word2.size()) return kNaN;
    const auto s1 = code_points(word1);
    const auto s2 = code_points(word2);
    auto c1 = char_counts(s1);
    const auto c2 = char_counts(s2);
    // diff sums the per-character count differences over both words, and diff / 2 is how many
    // characters of word1 must become others. Example: "abc" against "abd" gives diff 2, hence 1,
    // which passes any tolerance of at least 1.
    uint64_t diff = 0;
    for (const auto& [ch, n] : c1) {
        const auto it = c2.find(ch);
        diff += uint64_t(std::llabs(n - (it == c2.end() ? 0 : it->second)));
    }
    for (const auto& [ch, n] : c2) {
        if (c1.find(ch) == c1.end()) diff += uint64_t(n);
    }
    if (diff / 2 > tolerance) return kNaN;
    if (word1 == word2) return 0.0;
    // With tolerance 0 the exact search decides.
    if (tolerance == 0) return find_min_operations(word1, word2);
    // Positions of word1 whose character differs from word2's; a position word2 lacks differs.
    uint64_t mismatched = 0;
    for (size_t p = 0; p < s1.size(); ++p) {
        if (p >= s2.size() || s1[p] != s2[p]) ++mismatched;
    }
    // Above the tolerance, half the mismatches are rounded up: m = 3 gives (3 + 1) / 2 = 2. Words
    // of equal byte length but with different code-point counts give NaN.
    if (mismatched > tolerance) {
        if (s1.size() != s2.size()) return kNaN;
        return double((mismatched + 1) / 2);
    }
    return 0.0;
}

std::vector<double> check_string_proximity_matrix(const std::vector<std::string>& words) {
    const size_t k = words.size();
    std::vector<double> out(k * k, 0.0);
    // Each ordered pair is computed on its own, so row i, column j holds the result for word i
    // against word j.
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = 0; j < k; ++j) {
            if (i != j) out[i * k + j] = check_string_proximity(words[i], words[j]);
        }
    }
    return out;
}

std::vector<double> check_string_proximity_matrix_with_tolerance(
    const std::vector<std::string>& words, uint64_t tolerance) {
    const size_t k = words.size();
    std::vector<double> out(k * k, 0.0);
    // One value per unordered pair of word contents.
    std::map<std::pair<std::string_view, std::string_view>, double> memo;
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = i + 1; j < k; ++j) {
            std::string_view a = words[i], b = words[j];
            const auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
            auto it = memo.find(key);
            if (it == memo.end()) {
                it = memo.emplace(key, check_string_proximity_with_tolerance(a, b, tolerance)).first;
            }
            out[i * k + j] = it->second;
            out[j * k + i] = it->second;
        }
    }
    return out;
}

}  // namespace qv::text::string_proximity
