#pragma once

// A GoogleTest fixture whose tests run with a sound server of their own,
// reached through PULSE_SERVER while the test runs.

#include <gtest/gtest.h>

#include <cstdlib>

#include "sound_server.hpp"

namespace quorel_sound_test {

class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server_.error(), "");
        ::setenv("PULSE_SERVER", server_.address().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("PULSE_SERVER"); }

    SoundServer server_;
};

}  // namespace quorel_sound_test
