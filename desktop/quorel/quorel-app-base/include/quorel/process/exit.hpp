#pragma once

namespace quorel::process {

// Ends the process at once with `status`, the way a failing service or the
// screen picker ends: queued crash reports are sent (waiting at most the
// client's shutdown time-out) and queued log lines written before it goes, as
// no destructor runs after this.
[[noreturn]] void exit_now(int status);

}  // namespace quorel::process
