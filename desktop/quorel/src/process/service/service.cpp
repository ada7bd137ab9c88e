#include "process/service/service.hpp"

#include "process/unavailable.hpp"

namespace quorel::process::service {

bool run(const std::string& /*service*/, const std::string& /*ipc*/, bool /*enable_gpu*/) { unavailable("service"); }

}  // namespace quorel::process::service
