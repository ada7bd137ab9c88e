#include "quorel_async/owner.hpp"

#ifndef NDEBUG

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "quorel_panic/panic.hpp"

namespace quorel_async {
namespace {

std::string thread_label(int tid) {
    std::array<char, 16> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0 || name[0] == '\0') {
        return fmt::format("{}", tid);
    }
    return fmt::format("{} ({})", tid, name.data());
}

}  // namespace

void OwnerCheck::check() const noexcept {
    const int self = static_cast<int>(gettid());
    int owner = 0;
    if (owner_.compare_exchange_strong(owner, self, std::memory_order_acq_rel) || owner == self) {
        return;
    }
    // Not a panic: off the main thread a panic is an exception, which the
    // caller's thread may catch and carry on with the object in two hands.
    quorel_panic::report(fmt::format(
        "{} was called on thread {} but belongs to thread {}: it is used from one thread only", name_,
        thread_label(self), owner));
    std::abort();
}

void OwnerCheck::bind() noexcept { owner_.store(static_cast<int>(gettid()), std::memory_order_release); }

}  // namespace quorel_async

#endif
