// The test build's sanitizers report what they are meant to: a fault here
// that runs without a report means a check was switched off.

#include <cstdint>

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

#ifdef QUOREL_CANARY_ADDRESS
TEST(SanitizerCanaryDeathTest, ALocalArrayOverflowIsReported) {
    EXPECT_DEATH(read_past_local_array(4), "stack-buffer-overflow");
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
}

}  // namespace
