#include "quorel_capture/server_watch.hpp"

#include "quorel_log/log.hpp"

namespace quorel_capture::linux {

void ServerWatch::unreachable(std::string_view reason) {
    std::lock_guard lock(mutex_);
    if (reachable_ != false) {
        quorel_log::warn(target_, "{}: {}", away_, reason);
    }
    reachable_ = false;
}

void ServerWatch::reachable() {
    std::lock_guard lock(mutex_);
    if (reachable_ == false) {
        quorel_log::info(target_, "{}", back_);
    }
    reachable_ = true;
}

}  // namespace quorel_capture::linux
