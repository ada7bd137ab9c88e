#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorel_store/id.hpp"
#include "quorel_store/model.hpp"

namespace quorel_store {
namespace {

// Texts on both sides of what an id keeps in place: empty, short, a UUID, the
// longest kept in place, one byte more, and far longer; a text with a null
// byte and one that is not ASCII.
std::vector<std::string> texts() {
    return {"",
            "s",
            "3f2b8c1e-9d4a-4e7b-8f6a-2c5d7e9b1a03",
            std::string(Id::kInPlace, 'a'),
            std::string(Id::kInPlace + 1, 'a'),
            std::string(Id::kInPlace, 'a') + "b",
            std::string(300, 'z'),
            std::string("nul\0inside", 10),
            "sc\xc3\xa8ne-\xe2\x9c\x93"};
}

TEST(Id, HoldsAnyTextAsAStringWould) {
    for (const std::string& text : texts()) {
        SCOPED_TRACE(text.size());
        const Id id(text);
        EXPECT_EQ(id.view(), text);
        EXPECT_EQ(id.size(), text.size());
        EXPECT_EQ(id.empty(), text.empty());
        EXPECT_EQ(id.c_str()[text.size()], '\0');
        EXPECT_EQ(std::string(id), text);
        EXPECT_EQ(std::hash<Id>{}(id), std::hash<std::string_view>{}(text));
        EXPECT_EQ(fmt::format("<{}>", id), "<" + text + ">");
        std::ostringstream printed;
        printed << id;
        EXPECT_EQ(printed.str(), text);

        Id copy = id;
        EXPECT_EQ(copy, id);
        Id moved = std::move(copy);
        EXPECT_EQ(moved, text);
        EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from id is empty
        copy = moved;
        EXPECT_EQ(copy, text);
    }
}

TEST(Id, ComparesAndOrdersAsItsText) {
    const std::vector<std::string> all = texts();
    for (const std::string& a : all) {
        for (const std::string& b : all) {
            SCOPED_TRACE(a.size());
            SCOPED_TRACE(b.size());
            const Id x(a);
            const Id y(b);
            EXPECT_EQ(x == y, a == b);
            EXPECT_EQ(x == b, a == b);
            EXPECT_EQ(a == y, a == b);
            EXPECT_EQ(x == std::string_view(b), a == b);
            EXPECT_EQ(x < y, a < b);
            EXPECT_EQ(x < b, a < b);
            EXPECT_EQ(a < y, a < b);
            EXPECT_EQ(x + y, a + b);
        }
    }
}

// Every change between a text kept in place and one on the heap, each way,
// and from a view into the id itself.
TEST(Id, AssignedOverEveryOtherLength) {
    const std::vector<std::string> all = texts();
    for (const std::string& before : all) {
        for (const std::string& after : all) {
            SCOPED_TRACE(before.size());
            SCOPED_TRACE(after.size());
            Id id(before);
            id = after;
            EXPECT_EQ(id, after);
            Id other(before);
            id = std::move(other);
            EXPECT_EQ(id, before);
            id = after;
            id = id.view().substr(after.size() / 2);
            EXPECT_EQ(id, after.substr(after.size() / 2));
            id = static_cast<const Id&>(id);
            EXPECT_EQ(id, after.substr(after.size() / 2));
        }
    }
}

// A map of ids lists its entries in the byte order of their texts, long or
// short, and is found by any kind of text.
TEST(Id, MapsOrderedAndFoundByText) {
    IdMap<int> map;
    std::vector<std::string> sorted = texts();
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        map.emplace(sorted[i], static_cast<int>(i));
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) {
        keys.emplace_back(key);
        EXPECT_EQ(map.find(std::string(key))->second, value);
        EXPECT_EQ(map.find(key.view())->second, value);
    }
    EXPECT_EQ(keys, sorted);
    EXPECT_TRUE(map.contains("s"));
    EXPECT_FALSE(map.contains(std::string(Id::kInPlace - 1, 'a')));

    auto read = from_json_text<IdMap<int>>(to_json_text(map));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, map);
}

}  // namespace
}  // namespace quorel_store
