#include "text/text.hpp"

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
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), int32_t(text.size())));
    u.toLower(icu::Locale::getRoot());
    return u;
}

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
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        if (keep(c)) kept.append(c);
        i = u.moveIndex32(i, 1);
    }
    return to_utf8(kept);
}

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
    size_t add(const std::string& w) { return index.emplace(w, index.size()).first->second; }
};

}  // namespace

std::string preprocess_text(std::string_view text) {
    return filter(lower(text), [](UChar32 c) { return is_alphanumeric(c) || is_space(c); });
}

std::vector<std::string> split_words(std::string_view text) {
    return split_utf16(icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), int32_t(text.size()))));
}

std::vector<std::pair<std::string, uint64_t>> sentence_to_word_count(std::string_view sentence) {
    const icu::UnicodeString lowered = lower(sentence);
    icu::UnicodeString no_stops;
    for (int32_t i = 0; i < lowered.length(); ++i) {
        if (lowered.charAt(i) != u'.') no_stops.append(lowered.charAt(i));
    }
    std::vector<std::pair<std::string, uint64_t>> counts;
    std::unordered_map<std::string, size_t> at;
    for (auto& w : split_utf16(no_stops)) {
        const auto [it, fresh] = at.emplace(w, counts.size());
        if (fresh) counts.emplace_back(std::move(w), 0);
        ++counts[it->second].second;
    }
    return counts;
}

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
    return int64_t(a.size() + b.size() - 2 * common);
}

std::vector<std::vector<uint64_t>> vectorize_sentences_list(
    const std::vector<std::string>& sentences) {
    Vocabulary vocab;
    std::vector<std::vector<std::pair<size_t, uint64_t>>> per_sentence;
    per_sentence.reserve(sentences.size());
    for (const auto& s : sentences) {
        std::vector<std::pair<size_t, uint64_t>> counts;
        for (const auto& [w, n] : sentence_to_word_count(s)) counts.emplace_back(vocab.add(w), n);
        per_sentence.push_back(std::move(counts));
    }
    std::vector<std::vector<uint64_t>> out;
    out.reserve(sentences.size());
    for (const auto& counts : per_sentence) {
        std::vector<uint64_t> v(vocab.index.size(), 0);
        for (const auto& [idx, n] : counts) v[idx] = n;
        out.push_back(std::move(v));
    }
    return out;
}

std::pair<std::vector<uint64_t>, std::vector<uint64_t>> vectorize_sentences(
    std::string_view sentence1, std::string_view sentence2) {
    auto both = vectorize_sentences_list({std::string(sentence1), std::string(sentence2)});
    return {std::move(both[0]), std::move(both[1])};
}

}  // namespace qv::text
