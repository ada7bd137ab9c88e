// GoogleTest's own main, but a run that skipped a test and failed none ends
// with the code CTest takes for a skip: several tests share a process
// (cmake/gtest-groups), and a skip would otherwise pass among the others.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
        return 77;
    }
    return result;
}
