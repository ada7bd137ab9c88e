#pragma once

// A fixture for tests of the machine's sources: a PulseAudio server of the
// test's own (reached through PULSE_SERVER) and an X server with a
// connection to put windows on.

#include "sound_server_test.hpp"
#include "x_windows.hpp"

namespace quorel_capture_test {

class Machine : public quorel_sound_test::SoundServerTest {
protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        ASSERT_TRUE(windows_.connected());
    }

    TestWindows windows_;
};

}  // namespace quorel_capture_test
