#pragma once

// The check of an object that is used from one thread by contract (the
// counterpart of a sequence checker). The object holds an `OwnerCheck` named
// after it and calls `check()` at the top of its calls: the first call binds
// it to the calling thread, and a call from any other thread ends the process
// with a message naming the object and both threads. An object that may move
// between threads is handed over with `release()` on the thread that gives it
// up (the next call binds it anew) or bound at once with `bind()`. Copies and
// moves start unbound: a moved object belongs to whoever uses it next.
//
// Debug builds only; release builds compile the check to nothing.

#ifndef NDEBUG
#include <atomic>
#endif

namespace quorel_async {

#ifndef NDEBUG

class OwnerCheck {
public:
    // `name` is the object's type as a reader finds it ("quorel_render::Renderer"),
    // a literal: it outlives every object.
    explicit OwnerCheck(const char* name) noexcept : name_(name) {}
    OwnerCheck(const OwnerCheck& other) noexcept : name_(other.name_) {}
    OwnerCheck& operator=(const OwnerCheck& other) noexcept {
        name_ = other.name_;
        owner_.store(0, std::memory_order_relaxed);
        return *this;
    }

    // Binds on the first call; from another thread than the bound one, fatal.
    void check() const noexcept;
    // Binds to the calling thread now, whoever held it.
    void bind() noexcept;
    // Gives the object up: the next call binds it to its thread.
    void release() noexcept { owner_.store(0, std::memory_order_release); }

private:
    const char* name_;
    // The owner's kernel thread id, 0 while unbound. Atomic only so that a
    // wrong thread's read is no race of its own: the check is what reports it.
    mutable std::atomic<int> owner_{0};
};

#else

class OwnerCheck {
public:
    explicit constexpr OwnerCheck(const char*) noexcept {}
    void check() const noexcept {}
    void bind() noexcept {}
    void release() noexcept {}
};

#endif

}  // namespace quorel_async
