#include <algorithm>
#include <atomic>
#include <string>

#include "quorel_log/log.hpp"
#include "record.hpp"

namespace quorel_menu {
namespace {

struct PredefinedDefaults {
    std::string_view label;
    std::optional<Accelerator> accelerator;
};

Accelerator control_with(std::string_view key, Modifiers extra = {}) {
    Modifiers modifiers = extra;
    modifiers.insert(Modifier::Control);
    return Accelerator(modifiers, *KeyCode::parse(key));
}

PredefinedDefaults predefined_defaults(PredefinedKind kind) {
    switch (kind) {
    case PredefinedKind::Separator: return {"", std::nullopt};
    case PredefinedKind::Copy: return {"&Copy", control_with("KeyC")};
    case PredefinedKind::Cut: return {"Cu&t", control_with("KeyX")};
    case PredefinedKind::Paste: return {"&Paste", control_with("KeyV")};
    case PredefinedKind::SelectAll: return {"Select &All", control_with("KeyA")};
    case PredefinedKind::Undo: return {"Undo", control_with("KeyZ")};
    case PredefinedKind::Redo: return {"Redo", control_with("KeyY")};
    case PredefinedKind::Minimize: return {"&Minimize", control_with("KeyM")};
    case PredefinedKind::Maximize: return {"Ma&ximize", std::nullopt};
    case PredefinedKind::Fullscreen: return {"Toggle Full Screen", std::nullopt};
    case PredefinedKind::Hide: return {"&Hide", control_with("KeyH")};
    case PredefinedKind::HideOthers: return {"Hide Others", control_with("KeyH", {Modifier::Alt})};
    case PredefinedKind::ShowAll: return {"Show All", std::nullopt};
    case PredefinedKind::CloseWindow: return {"Close", Accelerator(Modifiers{Modifier::Alt}, *KeyCode::parse("F4"))};
    case PredefinedKind::Quit: return {"&Exit", std::nullopt};
    case PredefinedKind::About: return {"&About", std::nullopt};
    case PredefinedKind::Services: return {"Services", std::nullopt};
    case PredefinedKind::BringAllToFront: return {"Bring All to Front", std::nullopt};
    }
    return {"", std::nullopt};
}

}  // namespace

std::string_view item_kind_name(ItemKind kind) {
    switch (kind) {
    case ItemKind::Command: return "Command";
    case ItemKind::Submenu: return "Submenu";
    case ItemKind::Predefined: return "Predefined";
    case ItemKind::Check: return "Check";
    case ItemKind::Icon: return "Icon";
    }
    return "";
}

std::uint32_t next_numeric_id() {
    static std::atomic<std::uint32_t> counter{1000};
    return counter.fetch_add(1, std::memory_order_seq_cst);
}

AboutText about_text(const AboutInfo& info) {
    AboutText about;
    about.title = "About " + info.name.value_or("");
    std::string& text = about.text;
    if (info.name) {
        text += "Name: " + *info.name + "\n";
    }
    if (info.version) {
        text += "Version: " + *info.version;
        if (info.short_version) {
            text += " (" + *info.short_version + ")";
        }
        text += "\n";
    }
    if (info.authors) {
        text += "Authors: ";
        for (std::size_t i = 0; i < info.authors->size(); ++i) {
            text += (i == 0 ? "" : ", ") + (*info.authors)[i];
        }
        text += "\n";
    }
    if (info.license) {
        text += "License: " + *info.license + "\n";
    }
    if (info.website_label && info.website) {
        text += "Website: " + *info.website_label + " " + *info.website + "\n";
    } else if (info.website_label || info.website) {
        text += "Website: " + info.website_label.value_or(info.website.value_or("")) + "\n";
    }
    if (info.comments) {
        text += "\n" + *info.comments + "\n";
    }
    if (info.copyright) {
        text += "\n" + *info.copyright + "\n";
    }
    return about;
}

namespace detail {

std::shared_ptr<ItemRecord> new_item_record(ItemKind kind, std::string text, bool enabled,
                                            std::optional<Accelerator> accelerator, std::optional<ItemId> id) {
    auto record = std::make_shared<ItemRecord>();
    record->kind = kind;
    record->text = std::move(text);
    record->enabled = enabled;
    record->accelerator = accelerator;
    record->numeric_id = next_numeric_id();
    record->id = id ? std::move(*id) : std::to_string(record->numeric_id);
    return record;
}

}  // namespace detail

const ItemId& Item::id() const { return record_->id; }
std::uint32_t Item::numeric_id() const { return record_->numeric_id; }
ItemKind Item::kind() const { return record_->kind; }
const std::string& Item::text() const { return record_->text; }
bool Item::enabled() const { return record_->enabled; }
bool Item::checked() const { return record_->checked; }
const std::optional<Accelerator>& Item::accelerator() const { return record_->accelerator; }
std::optional<PredefinedKind> Item::predefined() const { return record_->predefined; }

std::string Item::native_text() const {
    if (!record_->accelerator) {
        return record_->text;
    }
    return record_->text + "\t" + accelerator_text(*record_->accelerator);
}

std::optional<Submenu> Item::as_submenu() const {
    if (record_->kind != ItemKind::Submenu) {
        return std::nullopt;
    }
    return Submenu(record_);
}

CommandItem::CommandItem(std::string text, bool enabled, std::optional<Accelerator> accelerator,
                         std::optional<ItemId> id)
    : Item(detail::new_item_record(ItemKind::Command, std::move(text), enabled, accelerator, std::move(id))) {}

CheckItem::CheckItem(std::string text, bool enabled, bool checked, std::optional<Accelerator> accelerator,
                     std::optional<ItemId> id)
    : Item(detail::new_item_record(ItemKind::Check, std::move(text), enabled, accelerator, std::move(id))) {
    record_->checked = checked;
}

IconItem::IconItem(std::string text, bool enabled, std::optional<std::string> icon_name,
                   std::optional<Accelerator> accelerator, std::optional<ItemId> id)
    : Item(detail::new_item_record(ItemKind::Icon, std::move(text), enabled, accelerator, std::move(id))) {
    record_->icon_name = std::move(icon_name);
}

PredefinedItem::PredefinedItem(PredefinedKind kind, std::optional<std::string> text)
    : PredefinedItem(kind, std::move(text), std::nullopt) {}

PredefinedItem PredefinedItem::about(std::optional<std::string> text, std::optional<AboutInfo> info) {
    return PredefinedItem(PredefinedKind::About, std::move(text), std::move(info));
}

PredefinedItem::PredefinedItem(PredefinedKind kind, std::optional<std::string> text, std::optional<AboutInfo> info)
    : Item(nullptr) {
    const PredefinedDefaults defaults = predefined_defaults(kind);
    record_ = detail::new_item_record(ItemKind::Predefined, text ? std::move(*text) : std::string(defaults.label),
                                      true, defaults.accelerator, std::nullopt);
    record_->predefined = kind;
    record_->about = std::move(info);
}

Submenu::Submenu(std::string text, bool enabled, std::optional<ItemId> id)
    : Item(detail::new_item_record(ItemKind::Submenu, std::move(text), enabled, std::nullopt, std::move(id))) {}

detail::Container& Submenu::container() const { return record_->submenu; }
std::string_view Submenu::log_target() const { return "quorel_menu::items::submenu"; }
std::vector<std::uint32_t> Submenu::registrations() const {
    return {record_->registrations.begin(), record_->registrations.end()};
}

std::expected<void, MenuError> ItemList::append(const Item& item) {
    return insert(item, container().children.size());
}

std::expected<void, MenuError> ItemList::insert(const Item& item, std::size_t position) {
    detail::ItemRecord& record = *item.record_;
    const std::vector<std::uint32_t> roots = registrations();
    // The registration stays even when the accelerator is refused below.
    record.registrations.insert(roots.begin(), roots.end());
    if (record.accelerator && !roots.empty() && !virtual_key(record.accelerator->key())) {
        return std::unexpected(MenuError{
            MenuError::Kind::AcceleratorParseError,
            AcceleratorParseError{AcceleratorParseError::Kind::UnsupportedKey,
                                  std::string(record.accelerator->key().name())}});
    }
    detail::Container& list = container();
    position = std::min(position, list.children.size());
    detail::insert_native(list, item.record_, position);
    list.children.insert(list.children.begin() + static_cast<std::ptrdiff_t>(position), item.record_);
    return {};
}

std::vector<Item> ItemList::items() const {
    std::vector<Item> result;
    for (const auto& child : container().children) {
        result.push_back(Item(child));
    }
    return result;
}

std::optional<Item> ItemList::remove_at(std::size_t position) {
    const detail::Container& list = container();
    if (position >= list.children.size()) {
        return std::nullopt;
    }
    Item item(list.children[position]);
    (void)remove_item(item);
    return item;
}

void ItemList::remove(std::size_t position) {
    if (!remove_at(position)) {
        quorel_log::warn(log_target(), "Failed to remove item at position: {}", position);
    }
}

std::expected<void, MenuError> ItemList::remove_item(const Item& item) {
    detail::Container& list = container();
    const auto found = std::find(list.children.begin(), list.children.end(), item.record_);
    if (found == list.children.end()) {
        return std::unexpected(MenuError{MenuError::Kind::NotAChildOfThisMenu});
    }
    detail::remove_native(list, *item.record_);
    list.children.erase(found);
    return {};
}

std::vector<NativeEntry> ItemList::native_entries() const {
    const detail::Container& list = container();
    if (list.natives.empty()) {
        return {};
    }
    return detail::read_native(list.natives.front());
}

}  // namespace quorel_menu
