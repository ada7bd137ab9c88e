#pragma once

// Tables of JSON form cases, run through the table of generated types by name
// (the same table the developer tool reads): each case reads its input by
// text, by tree or both, and checks the forms written back.

#include <initializer_list>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_store/model_types.hpp"
#include "quorel_store/service_messages.hpp"

namespace quorel_store::form_cases {

using quorel_json::ReadFrom;

enum class From { Text, Tree, Both };

struct Case {
    std::string_view type;
    std::string_view input;
    // Expected forms: the tree's text, the straight text and the diagnostic
    // text. An empty straight or debug form is not checked.
    std::string_view tree;
    std::string_view straight = {};
    std::string_view debug = {};
    From from = From::Both;
};

struct Failure {
    std::string_view type;
    std::string_view input;
    std::string_view message;  // without the position that text adds
    From from = From::Both;
};

inline std::vector<ReadFrom> routes(From from) {
    switch (from) {
        case From::Text: return {ReadFrom::Text};
        case From::Tree: return {ReadFrom::Tree};
        case From::Both: break;
    }
    return {ReadFrom::Text, ReadFrom::Tree};
}

// A generated type, or one of the hand-written message types.
inline const quorel_json::ToolType* find_type(std::string_view name) {
    if (const quorel_json::ToolType* type = find_model_type(name)) {
        return type;
    }
    for (const quorel_json::ToolType& type : message_tool_types()) {
        if (type.name == name) {
            return &type;
        }
    }
    return nullptr;
}

inline const char* route_name(ReadFrom from) { return from == ReadFrom::Text ? "from text" : "from tree"; }

inline void run(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        for (ReadFrom from : routes(c.from)) {
            SCOPED_TRACE(testing::Message() << c.type << " " << c.input << " " << route_name(from));
            const quorel_json::ToolType* type = find_type(c.type);
            ASSERT_NE(type, nullptr);
            auto forms = type->read(c.input, from);
            ASSERT_TRUE(forms.has_value()) << forms.error().to_string();
            EXPECT_EQ(forms->tree, c.tree);
            if (!c.straight.empty()) {
                EXPECT_EQ(forms->straight, c.straight);
            }
            if (!c.debug.empty()) {
                EXPECT_EQ(forms->debug, c.debug);
            }
            // What was written reads back to the same value.
            auto again = type->read(forms->tree, ReadFrom::Tree);
            ASSERT_TRUE(again.has_value()) << again.error().to_string();
            EXPECT_EQ(again->tree, forms->tree);
            auto straight = type->read(forms->straight, ReadFrom::Text);
            ASSERT_TRUE(straight.has_value()) << straight.error().to_string();
            EXPECT_EQ(straight->tree, forms->tree);
        }
    }
}

inline void fail(std::initializer_list<Failure> cases) {
    for (const Failure& c : cases) {
        for (ReadFrom from : routes(c.from)) {
            SCOPED_TRACE(testing::Message() << c.type << " " << c.input << " " << route_name(from));
            const quorel_json::ToolType* type = find_type(c.type);
            ASSERT_NE(type, nullptr);
            auto forms = type->read(c.input, from);
            ASSERT_FALSE(forms.has_value()) << forms->tree;
            EXPECT_EQ(forms.error().message, c.message);
        }
    }
}

}  // namespace quorel_store::form_cases
