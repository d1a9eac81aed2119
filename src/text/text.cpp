/*
 * Normalises text and compares it by words. preprocess_text lower-cases and keeps only letters,
 * numbers and whitespace, split_words splits on whitespace, and the similarity measures compare
 * the resulting word sets. Each entry point tests for pure ASCII first and then takes a byte-wise
 * path, while other text goes through ICU UTF-16 strings and Unicode properties. Sentence
 * vectorisation counts words per sentence, assigns columns in order of first appearance across the
 * list, and refuses to build the dense matrix when it would take too large a share of available
 * memory.
 */
#include "text/text.hpp"

#include "pandas_ext/memory_budget.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <unordered_map>
#include <unordered_set>

namespace qv::text {
namespace {

// Full default lower-case mapping (one character may become several; a final capital sigma
// becomes the final small sigma).
icu::UnicodeString lower(std::string_view text) {
    // Converts from UTF-8 and lower-cases with the root locale, so no language-specific rules
    // apply.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), int32_t(text.size())));
    u.toLower(icu::Locale::getRoot());
    return u;
}

// A character counts as a letter by the Alphabetic property, or as a number when its general
// category is any of the three numeric ones.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c); }

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

template <class Keep>
std::string filter(const icu::UnicodeString& u, Keep&& keep) {
    icu::UnicodeString kept;
    // Walks by code point, so supplementary characters are tested whole rather than as surrogate
    // halves.
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        if (keep(c)) kept.append(c);
        i = u.moveIndex32(i, 1);
    }
    return to_utf8(kept);
}

// Runs of whitespace separate words; leading, trailing and repeated whitespace never produces an
// empty word.
std::vector<std::string> split_utf16(const icu::UnicodeString& u) {
    std::vector<std::string> words;
    icu::UnicodeString word;
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        if (is_space(c)) {
            if (!word.isEmpty()) {
                words.push_back(to_utf8(word));
                word.remove();
            }
        } else {
            word.append(c);
        }
        i = u.moveIndex32(i, 1);
    }
    if (!word.isEmpty()) words.push_back(to_utf8(word));
    return words;
}

std::unordered_set<std::string> word_set(std::string_view text) {
    const auto words = split_words(preprocess_text(text));
    return std::unordered_set<std::string>(words.begin(), words.end());
}

// A vocabulary in order of first appearance.
struct Vocabulary {
    std::unordered_map<std::string, size_t> index;
    // The new word's index is index.size() taken before the insertion, so the first word gets 0; a
    // repeated word keeps its first index.
    size_t add(const std::string& w) { return index.emplace(w, index.size()).first->second; }
};

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// ASCII text takes a direct path; it agrees with the Unicode rules on every ASCII character
// (White_Space in ASCII is tab to carriage return and the space).
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string preprocess_text(std::string_view text) {
    // Example: "Hello, World!" gives "hello world": the comma and exclamation mark are dropped and
    // the space is kept.
    if (is_ascii(text)) {
        std::string out;
        out.reserve(text.size());
        for (char c : text) {
            if (ascii_alnum(c) || ascii_space(c)) out += ascii_lower(c);
        }
        return out;
    }
    return filter(lower(text), [](UChar32 c) { return is_alphanumeric(c) || is_space(c); });
}

std::vector<std::string> split_words(std::string_view text) {
    if (is_ascii(text)) {
        std::vector<std::string> words;
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && ascii_space(text[i])) ++i;
            const size_t b = i;
            while (i < text.size() && !ascii_space(text[i])) ++i;
            if (i > b) words.emplace_back(text.substr(b, i - b));
        }
        return words;
    }
    return split_utf16(icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), int32_t(text.size()))));
}

// Only full stops are removed before splitting; other punctuation stays part of a word, so "end."
// and "end" count as the same word but "end," does not. Counts follow the order of first
// appearance.
std::vector<std::pair<std::string, uint64_t>> sentence_to_word_count(std::string_view sentence) {
    std::vector<std::string> words;
    if (is_ascii(sentence)) {
        std::string no_stops;
        no_stops.reserve(sentence.size());
        for (char c : sentence) {
            if (c != '.') no_stops += ascii_lower(c);
        }
        words = split_words(no_stops);
    } else {
        const icu::UnicodeString lowered = lower(sentence);
        icu::UnicodeString no_stops;
        for (int32_t i = 0; i < lowered.length(); ++i) {
            // Removing single code units is enough here, since '.' is one unit and surrogate pairs
            // are copied unchanged.
            if (lowered.charAt(i) != u'.') no_stops.append(lowered.charAt(i));
        }
        words = split_utf16(no_stops);
    }
    std::vector<std::pair<std::string, uint64_t>> counts;
    std::unordered_map<std::string, size_t> at;
    for (auto& w : words) {
        const auto [it, fresh] = at.emplace(w, counts.size());
        if (fresh) counts.emplace_back(std::move(w), 0);
        ++counts[it->second].second;
    }
    return counts;
}

// Example: "a b" and "b c" share 1 of 3 distinct words, giving 1/3; two texts with no words give
// 0.
double jaccard_similarity(std::string_view str1, std::string_view str2) {
    const auto a = word_set(str1);
    const auto b = word_set(str2);
    size_t common = 0;
    for (const auto& w : a) common += b.count(w);
    const size_t uni = a.size() + b.size() - common;
    return uni == 0 ? 0.0 : double(common) / double(uni);
}

int64_t min_word_edit_distance(std::string_view str1, std::string_view str2) {
    const auto a = word_set(str1);
    const auto b = word_set(str2);
    size_t common = 0;
    for (const auto& w : a) common += b.count(w);
    // Size of the symmetric difference of the two word sets: the words to add plus the words to
    // remove, with order and repetition ignored.
    return int64_t(a.size() + b.size() - 2 * common);
}

Result<std::vector<std::vector<uint64_t>>> vectorize_sentences_list(
    const std::vector<std::string>& sentences) {
    Vocabulary vocab;
    std::vector<std::vector<std::pair<size_t, uint64_t>>> per_sentence;
    per_sentence.reserve(sentences.size());
    for (const auto& s : sentences) {
        std::vector<std::pair<size_t, uint64_t>> counts;
        for (const auto& [w, n] : sentence_to_word_count(s)) counts.emplace_back(vocab.add(w), n);
        per_sentence.push_back(std::move(counts));
    }
    // Each count costs its native slot and its Python list slot.
    const uint64_t cells = uint64_t(sentences.size()) * uint64_t(vocab.index.size());
    // Assumes 16 bytes per cell; a call with no sentences or no words skips the check.
    if (cells > 0 && cells > qv::available_memory() / 16) {
        return qv::memory_error("词频向量过大: " + std::to_string(sentences.size()) + " 个句子 × " +
                                std::to_string(vocab.index.size()) + " 个词，超出可用内存");
    }
    std::vector<std::vector<uint64_t>> out;
    out.reserve(sentences.size());
    // Example: "a b a." and "b c" give the vocabulary a, b, c and the rows [2, 1, 0] and [0, 1,
    // 1].
    for (const auto& counts : per_sentence) {
        std::vector<uint64_t> v(vocab.index.size(), 0);
        for (const auto& [idx, n] : counts) v[idx] = n;
        out.push_back(std::move(v));
    }
    return out;
}

Result<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> vectorize_sentences(
    std::string_view sentence1, std::string_view sentence2) {
    // Vectorising the pair as a two-sentence list gives both vectors one shared vocabulary and the
    // same length.
    auto both = vectorize_sentences_list({std::string(sentence1), std::string(sentence2)});
    if (!both) return std::move(both).error();
    return std::pair{std::move((*both)[0]), std::move((*both)[1])};
}

}  // namespace qv::text
