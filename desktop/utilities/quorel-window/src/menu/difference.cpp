#include "menu/difference.hpp"

#include <dtl/dtl.hpp>

namespace quorel_window::menu {
namespace {

using ItemRef = const WindowMenuItem*;

class ItemEquality : public dtl::Compare<ItemRef> {
public:
    bool impl(const ItemRef& a, const ItemRef& b) const override { return *a == *b; }
};

enum class Change : std::uint8_t { Keep, Delete, Insert };

struct Step {
    Change change;
    ItemRef item;
};

const std::string* submenu_label(ItemRef item) {
    const auto* submenu = std::get_if<WindowMenuItem::Submenu>(&item->value);
    return submenu != nullptr ? &submenu->label : nullptr;
}

bool same_submenu_label(ItemRef a, ItemRef b) {
    const std::string* first = submenu_label(a);
    const std::string* second = submenu_label(b);
    return first != nullptr && second != nullptr && *first == *second;
}

}  // namespace

std::vector<MenuAction> menu_actions(const std::vector<ItemRef>& old_items, const std::vector<ItemRef>& new_items) {
    dtl::Diff<ItemRef, std::vector<ItemRef>, ItemEquality> diff(old_items, new_items, ItemEquality{});
    diff.compose();
    std::vector<Step> steps;
    std::vector<Step> inserts;
    const auto flush_inserts = [&] {
        steps.insert(steps.end(), inserts.begin(), inserts.end());
        inserts.clear();
    };
    for (const auto& [item, info] : diff.getSes().getSequence()) {
        if (info.type == dtl::SES_COMMON) {
            flush_inserts();
            // The kept entry as the old list holds it.
            steps.push_back({Change::Keep, old_items[static_cast<std::size_t>(info.beforeIdx - 1)]});
        } else if (info.type == dtl::SES_DELETE) {
            steps.push_back({Change::Delete, item});
        } else {
            inserts.push_back({Change::Insert, item});
        }
    }
    flush_inserts();

    std::vector<MenuAction> actions;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const Step* next = i + 1 < steps.size() ? &steps[i + 1] : nullptr;
        if (step.change == Change::Keep) {
            actions.push_back({MenuAction::Kind::Keep, step.item, nullptr});
        } else if (next != nullptr && next->change != Change::Keep && next->change != step.change &&
                   same_submenu_label(step.item, next->item)) {
            const Step& deleted = step.change == Change::Delete ? step : *next;
            const Step& inserted = step.change == Change::Delete ? *next : step;
            actions.push_back({MenuAction::Kind::Update, deleted.item, inserted.item});
            ++i;
        } else if (step.change == Change::Delete) {
            actions.push_back({MenuAction::Kind::Remove, step.item, nullptr});
        } else {
            actions.push_back({MenuAction::Kind::Insert, nullptr, step.item});
        }
    }
    return actions;
}

}  // namespace quorel_window::menu
