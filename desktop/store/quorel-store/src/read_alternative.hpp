#pragma once

// Reads the data of an enumeration's variant with fields and makes it the
// enumeration's value. Generated dispatches call one instance per variant.

#include <utility>

#include "quorel_json/read.hpp"

namespace quorel_store {

template <typename Alternative, typename Enum>
quorel_json::Status read_alternative(quorel_json::Source& data, Enum& value) {
    Alternative read{};
    auto status = read_json_data(data, read);
    if (!status.has_value()) {
        return status;
    }
    // In place rather than through a temporary enumeration: moving a
    // temporary goes through a switch over every alternative, which an
    // optimising GCC takes for reads of the alternatives not built.
    value.emplace(std::move(read));
    return {};
}

}  // namespace quorel_store
