/*
 * Converts Unix seconds into UTC calendar fields, formats such fields as text and reads the system
 * clock in milliseconds. The conversion splits off the time of day, then finds the date inside
 * 400-year eras whose years begin in March, which puts the leap day at a year's end. The accepted
 * range is worked out at compile time with the inverse calculation.
 */
#include "quorel_log/utc_time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace quorel_log {
namespace {

constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262143;
constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first: year -1 gives era -1
    // and year_of_era 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

constexpr std::int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds = days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

}  // namespace

std::optional<UtcDateTime> utc_from_unix_seconds(std::int64_t seconds) {
    if (seconds < kMinSeconds || seconds > kMaxSeconds) {
        return std::nullopt;
    }
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t second_of_day = seconds % kSecondsPerDay;
    // Times before 1970 leave a negative remainder: -1 becomes day -1 and second 86399, which is
    // 23:59:59.
    if (second_of_day < 0) {
        second_of_day += kSecondsPerDay;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // The corrections take out leap days before dividing. On an era's last day, 146096, they give
    // 145999 / 365 = 399; without the last term it would be year 400.
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    const auto sod = static_cast<unsigned>(second_of_day);
    return UtcDateTime{year, month, day, sod / 3600, sod / 60 % 60, sod % 60};
}

std::string format_utc_date_time(const UtcDateTime& value) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", value.year, value.month, value.day, value.hour,
                       value.minute, value.second);
}

std::int64_t unix_millis_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace quorel_log
