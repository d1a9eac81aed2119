#include "text/string_proximity.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qv::text::string_proximity {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMaxSteps = 6;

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
        if (c >= 0xc0 && c < 0xe0) { len = 2; cp = c & 0x1f; }
        else if (c >= 0xe0 && c < 0xf0) { len = 3; cp = c & 0x0f; }
        else if (c >= 0xf0 && c < 0xf8) { len = 4; cp = c & 0x07; }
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

struct ByteHash {
    size_t operator()(const std::string& s) const noexcept {
        // FNV-1a: fast and good enough for a visited set.
        uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char c : s) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
        return size_t(h);
    }
};

}  // namespace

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

double find_min_operations(std::string_view word1, std::string_view word2) {
    if (word1.size() != word2.size()) return kNaN;
    if (word1 == word2) return 0.0;
    if (!can_transform(word1, word2)) return kNaN;
    const std::string target(word2);
    std::unordered_set<std::string, ByteHash> visited;
    std::deque<std::pair<std::string, int>> queue;
    visited.insert(std::string(word1));
    queue.emplace_back(std::string(word1), 0);
    std::string next;
    while (!queue.empty()) {
        auto [state, steps] = std::move(queue.front());
        queue.pop_front();
        if (steps >= kMaxSteps) continue;
        // A successor equal to the target is the answer at once: breadth-first order means no
        // shorter path remains in the queue.
        auto offer = [&](std::string&& s) -> bool {
            if (s == target) return true;
            if (steps + 1 < kMaxSteps && visited.insert(s).second) {
                queue.emplace_back(std::move(s), steps + 1);
            }
            return false;
        };
        // Byte swaps among the first four positions (those that exist in shorter words).
        for (const auto& [a, b] : kSwapPairs) {
            if (b >= state.size() || state[a] == state[b]) continue;
            next = state;
            std::swap(next[a], next[b]);
            if (offer(std::move(next))) return double(steps + 1);
        }
        // Exchanges of two ASCII digits throughout the word.
        unsigned present = 0;
        for (char c : state) {
            if (c >= '0' && c <= '9') present |= 1u << (c - '0');
        }
        for (int d1 = 0; d1 < 10; ++d1) {
            if (!(present & (1u << d1))) continue;
            for (int d2 = d1 + 1; d2 < 10; ++d2) {
                if (!(present & (1u << d2))) continue;
                next = state;
                const char c1 = char('0' + d1), c2 = char('0' + d2);
                for (char& c : next) {
                    if (c == c1) c = c2;
                    else if (c == c2) c = c1;
                }
                if (offer(std::move(next))) return double(steps + 1);
            }
        }
    }
    return kNaN;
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
    if (tolerance == 0) return find_min_operations(word1, word2);
    // Positions of word1 whose character differs from word2's; a position word2 lacks differs.
    uint64_t mismatched = 0;
    for (size_t p = 0; p < s1.size(); ++p) {
        if (p >= s2.size() || s1[p] != s2[p]) ++mismatched;
    }
    if (mismatched > tolerance) {
        if (s1.size() != s2.size()) return kNaN;
        return double((mismatched + 1) / 2);
    }
    return 0.0;
}

std::vector<double> check_string_proximity_matrix(const std::vector<std::string>& words) {
    const size_t k = words.size();
    std::vector<double> out(k * k, 0.0);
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
