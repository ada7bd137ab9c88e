// Bullet and ordered lists and their items. An item holds blocks like a quote;
// a list holds items.

#include "../support.hpp"

namespace quorel_rich_text {
namespace {

std::uint64_t list_size(const std::vector<ListItemNode>& items) {
    std::uint64_t total = 2;
    for (const ListItemNode& item : items) {
        total += size(item);
    }
    return total;
}

void trim_items_start(std::vector<ListItemNode>& items) {
    std::size_t removed = 0;
    for (; removed < items.size(); ++removed) {
        trim_blocks_start(items[removed].content);
        if (!items[removed].content.empty()) {
            break;
        }
    }
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(removed));
}

void trim_items_end(std::vector<ListItemNode>& items) {
    while (!items.empty()) {
        trim_blocks_end(items.back().content);
        if (!items.back().content.empty()) {
            return;
        }
        items.pop_back();
    }
}

std::vector<ListItemNode> split_items(std::vector<ListItemNode>& items, std::uint64_t position) {
    const std::uint64_t inside = step_inside(position);
    std::uint64_t before = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const std::uint64_t item_size = size(items[k]);
        if (before + item_size >= inside) {
            std::vector<ListItemNode> right;
            right.reserve(items.size() - k);
            // Past the item's opening unit, into its content.
            right.push_back(split_at(items[k], step_inside(inside - before)));
            for (std::size_t j = k + 1; j < items.size(); ++j) {
                right.push_back(std::move(items[j]));
            }
            items.resize(k + 1);
            trim_items_end(items);
            trim_items_start(right);
            return right;
        }
        before += item_size;
    }
    return {};
}

}  // namespace

std::uint64_t size(const ListItemNode& node) { return 2 + blocks_size(node.content); }
std::uint64_t size(const BulletListNode& node) { return list_size(node.content); }
std::uint64_t size(const OrderedListNode& node) { return list_size(node.content); }

ListItemNode split_at(ListItemNode& node, std::uint64_t position) {
    return ListItemNode{split_blocks(node.content, position)};
}
BulletListNode split_at(BulletListNode& node, std::uint64_t position) {
    return BulletListNode{split_items(node.content, position)};
}
OrderedListNode split_at(OrderedListNode& node, std::uint64_t position) {
    return OrderedListNode{node.start, split_items(node.content, position)};
}

void trim_start(ListItemNode& node) { trim_blocks_start(node.content); }
void trim_end(ListItemNode& node) { trim_blocks_end(node.content); }
void trim_start(BulletListNode& node) { trim_items_start(node.content); }
void trim_end(BulletListNode& node) { trim_items_end(node.content); }
void trim_start(OrderedListNode& node) { trim_items_start(node.content); }
void trim_end(OrderedListNode& node) { trim_items_end(node.content); }

}  // namespace quorel_rich_text
