/*
 * Draws random leaf values from the engine in the caller's Random, so the seed and the order of
 * calls decide the values. Small pools and ranges make equal values frequent.
 */
#include "random_support.hpp"

#include <array>
#include <string_view>

namespace quorel_store {

void randomize(Random& random, std::string& value) {
    // The first four match the pool of map keys; the last holds a quote, which JSON must escape.
    static constexpr std::array<std::string_view, 5> kTexts = {"a", "b", "c", "d", "t\"ext"};
    value = kTexts[random.below(kTexts.size())];
}

void randomize(Random& random, Id& value) {
    if (random.below(4) == 0) {
        value = "an id longer than the thirty-eight bytes kept in place";
        return;
    }
    std::string text;
    randomize(random, text);
    value = text;
}

void randomize(Random& random, bool& value) { value = random.chance(); }
void randomize(Random& random, std::uint8_t& value) { value = static_cast<std::uint8_t>(random.below(256)); }
// The draw of 0 to 2000 is made signed before the subtraction, so 0 gives -1000 instead of
// wrapping.
void randomize(Random& random, std::int32_t& value) { value = static_cast<std::int32_t>(random.below(2001)) - 1000; }
void randomize(Random& random, std::int64_t& value) { value = static_cast<std::int64_t>(random.below(2001)) - 1000; }
void randomize(Random& random, std::uint32_t& value) { value = static_cast<std::uint32_t>(random.below(1000)); }
void randomize(Random& random, std::uint64_t& value) { value = random.below(1000); }

// Finite values only: a value that is not finite is written as null, and
// equals nothing, not even itself.
void randomize(Random& random, double& value) {
    static constexpr std::array<double, 6> kValues = {0.0, 0.5, 1.5, -2.25, 1e16, 1234.125};
    value = kValues[random.below(kValues.size())];
}

// Quarters from 0 to 24.75, exact in binary.
void randomize(Random& random, float& value) { value = static_cast<float>(random.below(100)) / 4.0F; }

}  // namespace quorel_store
