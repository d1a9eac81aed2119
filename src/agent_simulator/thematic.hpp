// The flow kinds a mixed batch chooses from by name (English names, pinyin and Chinese aliases).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent_simulator {

enum class ThematicAgentType { BottomFishing, FollowFlow, AccelerationFollow, ExhaustionReversal };

// Surrounding whitespace removed and ASCII letters lower-cased, then matched exactly.
std::optional<ThematicAgentType> parse_thematic_agent_type(std::string_view text);

// The message for element i that names no kind (the element repeated as passed).
std::string invalid_thematic_type_message(size_t i, std::string_view text);

}  // namespace qv::agent_simulator
