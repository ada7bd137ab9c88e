#pragma once

// What the generated random values of model_random.hpp are built from: the
// random source, the leaf values and the containers, and the random change of
// each kind of patch field.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorel_store/model.hpp"

namespace quorel_store {

class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}

    // A number from 0 to `count` - 1.
    std::size_t below(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine_); }
    bool chance() { return below(2) == 0; }

    // How many more containers deep values may go: commands inside
    // notifications inside commands end here.
    int depth = 3;

private:
    std::mt19937_64 engine_;
};

// Ids and texts come from a small pool, so that patches meet the ids a state
// holds.
void randomize(Random& random, std::string& value);
// An id is one of the texts, or now and then one too long to be kept in place.
void randomize(Random& random, Id& value);
void randomize(Random& random, bool& value);
void randomize(Random& random, std::uint8_t& value);
void randomize(Random& random, std::int32_t& value);
void randomize(Random& random, std::int64_t& value);
void randomize(Random& random, std::uint32_t& value);
void randomize(Random& random, std::uint64_t& value);
void randomize(Random& random, double& value);
void randomize(Random& random, float& value);
inline void randomize(Random& random, FilePath& value) { randomize(random, value.text); }

template <typename T>
void randomize(Random& random, std::optional<T>& value);
template <typename T>
void randomize(Random& random, std::vector<T>& value);
template <typename T>
void randomize(Random& random, IdMap<T>& value);
template <typename T>
void randomize(Random& random, Box<T>& value);
template <typename A, typename B>
void randomize(Random& random, std::pair<A, B>& value) {
    randomize(random, value.first);
    randomize(random, value.second);
}

}  // namespace quorel_store
