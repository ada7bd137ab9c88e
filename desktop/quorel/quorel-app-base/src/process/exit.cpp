/*
 * Ends the process at once, after flushing crash reports, the log and both stdio streams, because
 * std::_Exit runs no destructors or exit handlers that could do it.
 */
#include "quorel/process/exit.hpp"

#include <cstdio>
#include <cstdlib>

#include "quorel/crash_report.hpp"
#include "quorel_log/log.hpp"

namespace quorel::process {

void exit_now(int status) {
    crash_report::flush();
    quorel_log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace quorel::process
