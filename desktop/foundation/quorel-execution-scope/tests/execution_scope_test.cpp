/*
 * Checks the scope names, the environment reader and the fixed process scope. They share one
 * environment variable, so a test that sets it also unsets it at its end.
 */
#include "quorel_execution_scope/execution_scope.hpp"

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using quorel_execution_scope::ExecutionScope;
using quorel_execution_scope::read_from_env;

// A scope left to the "prod" fallback of `as_str` would parse back as Prod and fail here.
TEST(ExecutionScope, NamesRoundTrip) {
    for (ExecutionScope scope : {ExecutionScope::Prod, ExecutionScope::Dev, ExecutionScope::Velsarin}) {
        EXPECT_EQ(ExecutionScope::parse(scope.as_str()), scope);
    }
}

TEST(ExecutionScope, ReadsEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        ExecutionScope expected;
    };
    // The byte 0xff never occurs in UTF-8, so the last case yields prod before `parse` could end
    // the process on it.
    for (const Case& c :
         {Case{nullptr, ExecutionScope::Prod}, Case{"prod", ExecutionScope::Prod}, Case{"dev", ExecutionScope::Dev},
          Case{"velsarin", ExecutionScope::Velsarin}, Case{"de\xff", ExecutionScope::Prod}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("QUOREL_EXECUTION_SCOPE", c.value, 1);
        } else {
            unsetenv("QUOREL_EXECUTION_SCOPE");
        }
        EXPECT_EQ(read_from_env(), c.expected);
    }
    unsetenv("QUOREL_EXECUTION_SCOPE");
}

TEST(ExecutionScope, CurrentIsFixedAfterFirstRead) {
    setenv("QUOREL_EXECUTION_SCOPE", "velsarin", 1);
    const ExecutionScope first = ExecutionScope::current();
    setenv("QUOREL_EXECUTION_SCOPE", "dev", 1);
    // Compared with the first result, not with velsarin, so an earlier `current` call in this
    // process does no harm.
    EXPECT_EQ(ExecutionScope::current(), first);
    unsetenv("QUOREL_EXECUTION_SCOPE");
}

TEST(ExecutionScopeDeathTest, InvalidValuesEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::string value : {"", "Dev", "PROD", " prod"}) {
        SCOPED_TRACE(value);
        // Case and spaces count, and empty text is no scope either.
        EXPECT_EXIT(ExecutionScope::parse(value), testing::ExitedWithCode(101), "Invalid execution scope: " + value);
    }
}

}  // namespace
