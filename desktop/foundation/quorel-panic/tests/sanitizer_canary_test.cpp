// The test build's sanitizers report what they are meant to: a fault here
// that runs without a report means a check was switched off.

#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

// The index and offset come through a volatile, so the compiler sees no
// constant out-of-bounds access to warn about or fold away.
[[gnu::noinline]] int read_past_local_array(int index) {
    int values[4] = {1, 2, 3, 4};
    const int* cursor = values;
    const volatile int at = index;
    return cursor[at];
}

[[gnu::noinline]] std::uint32_t load_misaligned(const unsigned char* bytes, int offset) {
    const volatile int at = offset;
    return *reinterpret_cast<const std::uint32_t*>(bytes + at);
}

// A call to one of std::string's members, which the debug builds compile
// once for the whole tree: it must be instrumented too.
[[gnu::noinline]] std::size_t length_of(const std::string* text) { return text->size(); }

#ifdef QUOREL_CANARY_ADDRESS
TEST(SanitizerCanaryDeathTest, ALocalArrayOverflowIsReported) {
    EXPECT_DEATH(read_past_local_array(4), "stack-buffer-overflow");
}

TEST(SanitizerCanaryDeathTest, AFreedStringsLengthIsReported) {
    auto* text = new std::string("longer than a string holds in itself");
    // Through a volatile, so that the compiler sees no use after the free.
    const std::string* volatile freed = text;
    delete text;
    EXPECT_DEATH(length_of(freed), "heap-use-after-free");
}
#endif

#ifdef QUOREL_CANARY_UNDEFINED
TEST(SanitizerCanaryDeathTest, AMisalignedLoadIsReported) {
    alignas(4) unsigned char bytes[8] = {};
    EXPECT_DEATH(load_misaligned(bytes, 1), "misaligned address");
}
#endif

// The same code within bounds runs clean under both.
TEST(SanitizerCanary, InBoundsAndAlignedRunsClean) {
    alignas(4) unsigned char bytes[8] = {1, 0, 0, 0};
    EXPECT_EQ(read_past_local_array(3), 4);
    EXPECT_EQ(load_misaligned(bytes, 0), 1u);
    const std::string text = "text";
    EXPECT_EQ(length_of(&text), 4u);
}

}  // namespace
