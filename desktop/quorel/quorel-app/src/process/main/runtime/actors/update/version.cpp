/*
 * Decides whether one semantic version is newer than another. Each text is split into three
 * numbers and an optional list of pre-release identifiers, with malformed input turned into an
 * error. The comparison then goes from major to patch and, on a tie, through the pre-release
 * parts. Parsed identifiers are views into the input text, so that text must outlive the parsed
 * value.
 */
#include "quorel/process/main/runtime/actors/update/version.hpp"
#include "quorel_sys/try.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace quorel::process::main::runtime::actors::update {

namespace {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string_view> pre_release;
};

bool version_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool version_identifier_ok(std::string_view text) {
    return !text.empty() &&
           text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

// Keeps empty parts, which lets the callers reject them: "rc..1" gives "rc", "" and "1". The
// result is never empty; an empty text gives one empty part.
std::vector<std::string_view> version_split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(dot + 1);
    }
}

// The digit check comes first because from_chars stops quietly at the first other character: "3x"
// would pass as 3.
std::expected<std::uint64_t, std::string> version_number(std::string_view text, std::string_view what) {
    if (!version_digits(text)) {
        return std::unexpected("invalid " + std::string(what) + " version number: \"" + std::string(text) + "\"");
    }
    if (text.size() > 1 && text.front() == '0') {
        return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With digits assured, overflow is what is left to fail, as with 18446744073709551616, one
    // above the largest value.
    if (error != std::errc()) {
        return std::unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
    }
    return value;
}

std::expected<SemanticVersion, std::string> version_parse(std::string_view text) {
    // Build metadata follows "+"; it is checked for form and then set aside,
    // as it takes no part in precedence.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        // Cut off before the hyphen is looked for, since build metadata may hold hyphens itself:
        // "1.0.0+a-b" has no pre-release.
        for (auto identifier : version_split_dots(text.substr(plus + 1))) {
            if (!version_identifier_ok(identifier)) {
                return std::unexpected("invalid build metadata in version \"" + std::string(text) + "\"");
            }
        }
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    // The first hyphen divides the text; later ones belong to identifiers, so "1.0.0-x-y" has the
    // single identifier "x-y".
    if (auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
        version.pre_release = version_split_dots(text.substr(hyphen + 1));
        for (auto identifier : version.pre_release) {
            // A leading zero is refused in numeric identifiers alone: "01" fails, while "0" and
            // "0a" pass. The comparison by length relies on this.
            if (!version_identifier_ok(identifier) || (version_digits(identifier) && identifier.size() > 1 && identifier[0] == '0')) {
                return std::unexpected("invalid pre-release identifier in version \"" + std::string(text) + "\"");
            }
        }
        text = text.substr(0, hyphen);
    }
    auto numbers = version_split_dots(text);
    if (numbers.size() != 3) {
        return std::unexpected("unexpected end of input while parsing version \"" + std::string(text) + "\"");
    }
    const char* names[] = {"major", "minor", "patch"};
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = TRY(version_number(numbers[i], names[i]));
        *fields[i] = value;
    }
    return version;
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers.
int version_compare_identifier(std::string_view left, std::string_view right) {
    bool left_number = version_digits(left);
    bool right_number = version_digits(right);
    if (left_number && right_number) {
        // Without leading zeros the longer number is the larger, so "9" ranks below "10" and no
        // identifier is too long to compare.
        if (left.size() != right.size()) {
            return left.size() < right.size() ? -1 : 1;
        }
        return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
    }
    if (left_number != right_number) {
        return left_number ? -1 : 1;
    }
    return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
}

// Returns -1, 0 or 1 as left ranks below, level with or above right.
int version_compare(const SemanticVersion& left, const SemanticVersion& right) {
    for (auto [a, b] : {std::pair{left.major, right.major}, std::pair{left.minor, right.minor},
                        std::pair{left.patch, right.patch}}) {
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    // A release ranks above its pre-releases.
    if (left.pre_release.empty() || right.pre_release.empty()) {
        return left.pre_release.empty() == right.pre_release.empty() ? 0 : (left.pre_release.empty() ? 1 : -1);
    }
    for (std::size_t i = 0; i < left.pre_release.size() && i < right.pre_release.size(); ++i) {
        if (int order = version_compare_identifier(left.pre_release[i], right.pre_release[i]); order != 0) {
            return order;
        }
    }
    // All shared identifiers are equal here, so the longer list wins: "alpha" ranks below
    // "alpha.1".
    if (left.pre_release.size() == right.pre_release.size()) {
        return 0;
    }
    return left.pre_release.size() < right.pre_release.size() ? -1 : 1;
}

}  // namespace

// Equal rank is not newer. From 1.4.0-rc.1 to 1.4.0 gives true; from 1.4.0 to 1.4.0+5 gives false,
// as the two differ in build metadata alone.
std::expected<bool, std::string> is_newer_version(std::string_view current, std::string_view remote) {
    auto current_version = TRY(version_parse(current));
    auto remote_version = TRY(version_parse(remote));
    return version_compare(remote_version, current_version) > 0;
}

}  // namespace quorel::process::main::runtime::actors::update
