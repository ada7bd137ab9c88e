/*
 * Parses comma-separated named durations into a map and serves lookups from the map built out of
 * the environment. Timings::parse cuts off one entry at a time; an entry reaches the map only
 * after its name, unit and digits pass, and otherwise adds a line to problems while the loop goes
 * on. tunable() keeps one parsed table for the life of the process, so later changes to the
 * environment have no effect on it.
 */
#include "quorel_time/tunable.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "quorel_log/log.hpp"

namespace quorel_time {
namespace {

constexpr std::string_view kTunableTarget = "quorel_time::tunable";

struct Unit {
    std::string_view suffix;
    std::int64_t nanoseconds;
};

// "min" before "ns", "ms", "us" and "s": the longest suffix that ends the value wins.
constexpr Unit kUnits[] = {
    {"min", 60'000'000'000}, {"ns", 1}, {"us", 1'000}, {"ms", 1'000'000}, {"s", 1'000'000'000},
};

// Starts with a lower-case letter and has no trailing or doubled underscore: "a1_b2" passes, while
// "1x", "_x", "x_" and "a__b" do not.
bool is_snake_case(std::string_view name) {
    if (name.empty() || name.front() < 'a' || name.front() > 'z' || name.back() == '_') {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return name.find("__") == std::string_view::npos;
}

// Strips spaces only, so a tab stays and later fails the name or digit check. The result is a view
// into the caller's text.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The duration a value names, or why it does not.
std::optional<std::string> parse_duration(std::string_view value, std::chrono::nanoseconds& out) {
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
        if (value.ends_with(candidate.suffix)) {
            unit = &candidate;
            // The first match ends the search, so "s" must stay behind "ns", "us" and "ms" in the
            // table: tried earlier, it would take "5ms" and leave "5m" as the digits.
            break;
        }
    }
    if (unit == nullptr) {
        return "the value needs a unit: ns, us, ms, s or min";
    }
    const std::string_view digits = value.substr(0, value.size() - unit->suffix.size());
    // Signs, decimal points and inner spaces all fail here: "5 ms" leaves "5 " with its space.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return "the value is not a whole number of " + std::string(unit->suffix);
    }
    // The largest count whose product with the unit still fits 64 bits, for seconds 9'223'372'036.
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / unit->nanoseconds;
    std::int64_t count = 0;
    for (const char digit : digits) {
        // Tested before the multiplication so that count cannot overflow. For 9223372037s the last
        // digit meets count 922'337'203 against (9'223'372'036 - 7) / 10 = 922'337'202 and is
        // refused.
        if (count > (limit - (digit - '0')) / 10) {
            return "the value is too large";
        }
        count = count * 10 + (digit - '0');
    }
    out = std::chrono::nanoseconds(count * unit->nanoseconds);
    return std::nullopt;
}

}  // namespace

Timings Timings::parse(std::string_view text) {
    Timings timings;
    while (!text.empty()) {
        const auto comma = text.find(',');
        // Without a comma the position is npos, so substr takes all that is left and the next line
        // empties text, which ends the loop.
        const std::string_view entry = trimmed(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // Empty entries (",," or a trailing comma) say nothing.
        if (entry.empty()) {
            continue;
        }
        const auto problem = [&](std::string_view why) {
            timings.problems.push_back(std::string("Ignoring ") + std::string(kTimingsVariable) + " entry '" +
                                       std::string(entry) + "': " + std::string(why));
        };
        // Splits at the first equals sign, so "x=1s=2s" has the value "1s=2s" and fails on its
        // digits.
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) {
            problem("expected name=value");
            continue;
        }
        const std::string_view name = trimmed(entry.substr(0, equals));
        if (!is_snake_case(name)) {
            problem("the name is not snake_case");
            continue;
        }
        std::chrono::nanoseconds value{};
        if (const auto why = parse_duration(trimmed(entry.substr(equals + 1)), value)) {
            problem(*why);
            continue;
        }
        // Two values for one name: which one a test meant is unknown, so the
        // first stays and the second is reported.
        if (!timings.values.emplace(std::string(name), value).second) {
            problem("the name is given twice");
        }
    }
    return timings;
}

std::chrono::nanoseconds Timings::get(std::string_view name, std::chrono::nanoseconds fallback) const {
    const auto found = values.find(name);
    return found == values.end() ? fallback : found->second;
}

std::chrono::nanoseconds tunable(std::string_view name, std::chrono::nanoseconds fallback) {
    // Initialised once even when threads race to the first call. The map owns copies of the names,
    // so nothing points into the getenv buffer afterwards.
    static const Timings timings = [] {
        const char* text = std::getenv(std::string(kTimingsVariable).c_str());
        return text == nullptr ? Timings{} : Timings::parse(text);
    }();
    // Reported by the first call that finds a logger listening: a process may
    // read a constant before it installs its logger.
    static std::atomic<bool> reported{false};
    // The exchange comes last: a call made while warnings are disabled must not use up the single
    // report. It also lets just one of several concurrent callers log.
    if (!timings.problems.empty() && quorel_log::level_enabled(quorel_log::Level::Warn) && !reported.exchange(true)) {
        for (const std::string& problem : timings.problems) {
            quorel_log::warn(kTunableTarget, "{}", problem);
        }
    }
    return timings.get(name, fallback);
}

}  // namespace quorel_time
