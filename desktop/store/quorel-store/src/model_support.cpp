#include <algorithm>

#include "quorel_store/model_types.hpp"
#include "tagged_writer.hpp"

namespace quorel_store {

void TaggedWriter::begin_object(std::size_t size) {
    if (tagged_) {
        inner_.begin_object(size);
        return;
    }
    // The first object is the held record's own: the tag goes in first.
    tagged_ = true;
    inner_.begin_object(size + 1);
    inner_.key(tag_member_);
    inner_.string(tag_);
}

const quorel_json::ToolType* find_model_type(std::string_view name) {
    auto types = model_types();
    auto found = std::lower_bound(types.begin(), types.end(), name,
                                  [](const quorel_json::ToolType& type, std::string_view n) { return type.name < n; });
    return found != types.end() && found->name == name ? &*found : nullptr;
}

}  // namespace quorel_store
