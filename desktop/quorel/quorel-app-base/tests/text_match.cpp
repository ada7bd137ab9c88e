/*
 * Compiles the pattern afresh on each call, throwing std::regex_error when it is malformed, and
 * copies the groups out as strings that outlive the searched text.
 */
#include "text_match.hpp"

#include <regex>

namespace quorel::testing {

namespace {

std::vector<std::string> groups_of(const std::smatch& match) {
    std::vector<std::string> groups;
    for (const auto& group : match) {
        // A group that took no part gives an empty string, so indexes stay group numbers:
        // `(a)|(b)` on "b" gives "b", "", "b".
        groups.push_back(group.str());
    }
    return groups;
}

}  // namespace

std::optional<std::vector<std::string>> match_whole(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_match(text, match, std::regex(pattern))) {
        return std::nullopt;
    }
    return groups_of(match);
}

std::optional<std::vector<std::string>> search_first(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) {
        return std::nullopt;
    }
    return groups_of(match);
}

std::vector<std::vector<std::string>> search_all(const std::string& text, const std::string& pattern) {
    // Named because the iterator keeps a pointer to it throughout the loop.
    const std::regex compiled(pattern);
    std::vector<std::vector<std::string>> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), compiled); it != std::sregex_iterator(); ++it) {
        found.push_back(groups_of(*it));
    }
    return found;
}

std::string escape_pattern(const std::string& text) {
    // `$&` stands for the matched character: "a.b" becomes "a\.b".
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

}  // namespace quorel::testing
