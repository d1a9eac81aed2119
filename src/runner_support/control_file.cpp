/*
 * Turns the text of the control file into a worker count. The file is read whole and handed to
 * parse_control_text, which parses the JSON without exceptions while a callback counts the
 * top-level "n_jobs" keys. Either function answers nothing on any failure, so a caller only checks
 * for a value.
 */
#include "runner_support/control_file.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qv::runner {

std::optional<std::uint64_t> parse_control_text(const std::string& text) {
    using json = nlohmann::json;
    int n_jobs_keys = 0;
    // A repeated top-level "n_jobs" makes the record ambiguous; the parser alone would keep the last.
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        // Depth 1 is a key of the top-level object, so an "n_jobs" inside a nested object is not
        // counted.
        if (event == json::parse_event_t::key && depth == 1 && parsed.is_string() &&
            parsed.get_ref<const std::string&>() == "n_jobs")
            ++n_jobs_keys;
        return true;
    };
    json doc = json::parse(text, cb, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    const json* value = nullptr;
    if (doc.is_object()) {
        if (n_jobs_keys != 1) return std::nullopt;
        auto it = doc.find("n_jobs");
        if (it == doc.end()) return std::nullopt;
        value = &*it;
    } else if (doc.is_array()) {
        if (doc.size() != 1) return std::nullopt;
        value = &doc[0];
    } else {
        return std::nullopt;
    }
    // Only a non-negative integer passes: -1, 2.5 and "4" are all refused.
    if (!value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

std::optional<std::uint64_t> read_control_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stream that goes bad while reading gives nothing rather than a partial text.
    if (in.bad()) return std::nullopt;
    return parse_control_text(text);
}

}  // namespace qv::runner
