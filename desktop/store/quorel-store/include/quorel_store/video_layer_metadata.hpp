#pragma once

// The store's record of where a layer was drawn, made from the render
// engine's report of it.

#include <cstdint>
#include <string>

#include "quorel_store/model.hpp"

namespace quorel_store {

// The render engine reports a layer's width, height and corner radius
// unsigned, saturated at the unsigned maximum; the store holds them signed. A
// value past the signed range becomes the signed maximum: reading its bits as
// signed would turn a saturated width into -1.
VideoLayerMetadata video_layer_metadata(std::string layer, std::int32_t x, std::int32_t y, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t border_radius);

}  // namespace quorel_store
