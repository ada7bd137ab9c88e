#include "quorel_json/value.hpp"

#include <algorithm>
#include <cmath>

namespace quorel_json {
namespace {

bool name_less(const JsonMember& member, std::string_view name) {
    return std::string_view(member.first) < name;
}

}  // namespace

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
    // Text written from a tree comes back already in order.
    const bool ordered =
        std::adjacent_find(members.begin(), members.end(), [](const JsonMember& a, const JsonMember& b) {
            return !(a.first < b.first);
        }) == members.end();
    if (ordered) {
        JsonObject object;
        object.members_ = std::move(members);
        return object;
    }
    // A stable sort keeps repeated names in the order given, so the last of a
    // run is the one that stays.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
    auto out = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
        auto next = it + 1;
        if (next != members.end() && next->first == it->first) {
            continue;
        }
        if (out != it) {
            *out = std::move(*it);
        }
        ++out;
    }
    members.erase(out, members.end());
    JsonObject object;
    object.members_ = std::move(members);
    return object;
}

void JsonObject::insert(std::string name, JsonValue value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), name, name_less);
    if (it != members_.end() && it->first == name) {
        it->second = std::move(value);
        return;
    }
    members_.emplace(it, std::move(name), std::move(value));
}

const JsonValue* JsonObject::find(std::string_view name) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), name, name_less);
    if (it != members_.end() && it->first == name) {
        return &it->second;
    }
    return nullptr;
}

JsonValue* JsonObject::find(std::string_view name) {
    return const_cast<JsonValue*>(std::as_const(*this).find(name));
}

bool JsonObject::erase(std::string_view name) {
    auto it = std::lower_bound(members_.begin(), members_.end(), name, name_less);
    if (it != members_.end() && it->first == name) {
        members_.erase(it);
        return true;
    }
    return false;
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

JsonValue::JsonValue(long long value) {
    if (value < 0) {
        data_ = static_cast<std::int64_t>(value);
    } else {
        data_ = static_cast<std::uint64_t>(value);
    }
}

JsonValue::JsonValue(double value) {
    if (std::isfinite(value)) {
        data_ = value;
    }
}

bool JsonValue::is_number() const {
    const JsonKind k = kind();
    return k == JsonKind::U64 || k == JsonKind::I64 || k == JsonKind::F64;
}

}  // namespace quorel_json
