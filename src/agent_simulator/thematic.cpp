/*
 * Maps a caller-supplied agent-type name to a ThematicAgentType through a fixed alias table, and
 * formats the error text for a name that matches nothing. Before lookup, ASCII and Unicode white
 * space is trimmed from both ends and ASCII letters are lower-cased. The white-space helpers read
 * UTF-8 by hand. leading_space decodes one two- or three-byte sequence, and trailing_space reuses
 * it on the last one to three bytes.
 */
#include "agent_simulator/thematic.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace qv::agent_simulator {

namespace {

struct Alias {
    std::string_view name;
    ThematicAgentType kind;
};
// Several aliases map to each kind, and lookup compares them exactly against the normalised key.
// Entries must therefore be lower-case ASCII or non-ASCII text, because an upper-case ASCII entry
// could never match.
constexpr std::array kAliases{
    Alias{"bottom_fishing", ThematicAgentType::BottomFishing},
    Alias{"bottom_fishing_agent", ThematicAgentType::BottomFishing},
    Alias{"bottom", ThematicAgentType::BottomFishing},
    Alias{"chaodi", ThematicAgentType::BottomFishing},
    Alias{"抄底", ThematicAgentType::BottomFishing},
    Alias{"follow_flow", ThematicAgentType::FollowFlow},
    Alias{"follow_flow_agent", ThematicAgentType::FollowFlow},
    Alias{"follow", ThematicAgentType::FollowFlow},
    Alias{"gensui", ThematicAgentType::FollowFlow},
    Alias{"跟随", ThematicAgentType::FollowFlow},
    Alias{"acceleration_follow", ThematicAgentType::AccelerationFollow},
    Alias{"acceleration_follow_agent", ThematicAgentType::AccelerationFollow},
    Alias{"accel_follow", ThematicAgentType::AccelerationFollow},
    Alias{"jiasu_gensui", ThematicAgentType::AccelerationFollow},
    Alias{"加速跟随", ThematicAgentType::AccelerationFollow},
    Alias{"exhaustion_reversal", ThematicAgentType::ExhaustionReversal},
    Alias{"exhaustion_reversal_agent", ThematicAgentType::ExhaustionReversal},
    Alias{"exhaustion", ThematicAgentType::ExhaustionReversal},
    Alias{"shuaijie_fanzhuan", ThematicAgentType::ExhaustionReversal},
    Alias{"衰竭反转", ThematicAgentType::ExhaustionReversal},
    Alias{"衰竭抄底", ThematicAgentType::ExhaustionReversal},
};

// Length in bytes of a Unicode white-space character at the start of s (UTF-8), 0 when there is none.
size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    // The ASCII space and the control range from tab through carriage return each take one byte.
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto cp_at = [&](size_t len) -> uint32_t {
        if (s.size() < len) return 0;
        // Keeps the payload bits of the lead byte, five for a two-byte sequence and four for a
        // three-byte one, and each continuation byte adds six bits. A sequence cut short by the
        // end of s yields 0, which is not a space.
        uint32_t cp = len == 2 ? (c & 0x1f) : (c & 0x0f);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3f);
        return cp;
    };
    uint32_t cp = 0;
    size_t len = 0;
    if ((c & 0xe0) == 0xc0) len = 2;
    else if ((c & 0xf0) == 0xe0) len = 3;
    // Single-byte non-space characters and four-byte lead bytes stop here. None of the listed
    // space code points needs four bytes.
    if (len == 0) return 0;
    cp = cp_at(len);
    // For example, the bytes E3 80 80 decode as (3 << 6) << 6 = 0x3000, which is listed, so the
    // length returned is 3.
    const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    return space ? len : 0;
}

// Length of a white-space character ending s.
size_t trailing_space(std::string_view s) {
    // Tries suffixes of one, two and three bytes, and accepts a suffix only when the whole of it
    // decodes as one space. A lone continuation byte decodes to nothing, so the tail of a longer
    // character is never taken for a shorter one.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const auto tail = s.substr(s.size() - len);
        if (leading_space(tail) == len) return len;
    }
    return 0;
}

}  // namespace

std::optional<ThematicAgentType> parse_thematic_agent_type(std::string_view text) {
    while (size_t k = leading_space(text)) text.remove_prefix(k);
    while (size_t k = trailing_space(text)) text.remove_suffix(k);
    // Only A to Z are lowered. Every byte of a multi-byte UTF-8 character is 0x80 or above and
    // passes through unchanged.
    std::string key(text);
    for (auto& ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (const auto& a : kAliases)
        if (a.name == key) return a.kind;
    // Reached by any unknown name, including an empty or all-white-space input.
    return std::nullopt;
}

// The text is embedded as passed, before trimming or lower-casing, so the message shows the
// caller's own input.
std::string invalid_thematic_type_message(size_t i, std::string_view text) {
    return "agent_types[" + std::to_string(i) + "] 无效: " + std::string(text) +
           "，可选: bottom_fishing/follow_flow/acceleration_follow/exhaustion_reversal（含中英文别名）";
}

}  // namespace qv::agent_simulator
