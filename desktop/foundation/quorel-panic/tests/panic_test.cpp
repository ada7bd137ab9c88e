#include "quorel_panic/panic.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_panic/thread.hpp"
#include "quorel_panic/utf8.hpp"

namespace {

TEST(Panic, OnOtherThreadRunsHooksAndEndsOnlyThatThread) {
    std::vector<std::string> seen;
    quorel_panic::add_hook([&](std::string_view message) { seen.emplace_back(message); });
    bool after_panic = false;
    std::string name;
    {
        auto thread = quorel_panic::spawn_thread("a-rather-long-thread-name", [&] {
            name = quorel_panic::current_thread_name();
            quorel_panic::panic("broken invariant: {}", 7);
            after_panic = true;
        });
    }
    quorel_panic::clear_hooks();
    EXPECT_FALSE(after_panic);
    EXPECT_EQ(name, "a-rather-long-t");
    EXPECT_EQ(seen, std::vector<std::string>{"broken invariant: 7"});
}

TEST(Panic, EscapingExceptionIsReportedAsPanic) {
    std::vector<std::string> seen;
    quorel_panic::add_hook([&](std::string_view message) { seen.emplace_back(message); });
    quorel_panic::spawn_thread("worker", [] { throw std::runtime_error("boom"); }).join();
    quorel_panic::clear_hooks();
    EXPECT_EQ(seen, std::vector<std::string>{"boom"});
}

TEST(PanicDeathTest, OnMainThreadEndsProcessWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quorel_panic::panic("Invalid mode: Region"), testing::ExitedWithCode(101), "Invalid mode: Region");
}

}  // namespace

namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    for (const Case& c :
         {Case{"", true}, Case{"plain", true}, Case{"caf\xc3\xa9", true}, Case{"\xf0\x9f\x8e\xa5", true},
          Case{"\xff", false}, Case{"\xc3", false}, Case{"\xc0\xaf", false} /* overlong */,
          Case{"\xed\xa0\x80", false} /* surrogate */, Case{"\xf4\x90\x80\x80", false} /* above U+10FFFF */}) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(quorel_panic::is_valid_utf8(c.text), c.valid);
    }
}

}  // namespace
