#pragma once

// The store's `FramebufferView` record, declared here rather than in the
// generated model so that the window library's compositor can use it without
// parsing the whole model header. Its JSON forms and diagnostic text are still
// generated with the model.

#include <cstdint>
#include <string>

namespace quorel_store {

// A rectangle of a page in which a framebuffer channel is drawn, in logical
// (CSS) pixels of the window's client area, origin top-left.
struct FramebufferView {
    std::string channel{};
    std::int32_t x{};
    std::int32_t y{};
    std::uint32_t width{};
    std::uint32_t height{};

    friend bool operator==(const FramebufferView&, const FramebufferView&) = default;
};

}  // namespace quorel_store
