#include "process/unavailable.hpp"

#include <cstdio>
#include <cstdlib>

#include "quorel_log/log.hpp"

namespace quorel::process {

void unavailable(std::string_view kind) {
    quorel_log::error("quorel", "The '{}' process kind is not available in this build", kind);
    quorel_log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace quorel::process
