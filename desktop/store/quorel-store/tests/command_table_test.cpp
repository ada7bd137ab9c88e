// Every command against the table of tests/data/commands.txt: its facts, its
// JSON forms read and written back, which fields it requires, the order of
// its fields in the array form, and its integer tag in nested envelopes.

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_json/codec.hpp"
#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"
#include "quorel_store/model_types.hpp"

namespace quorel_store {
namespace {

using quorel_json::ReadFrom;

// One JSON input of a command with the outputs expected for it. The line is that of the input, so
// a failure message can point into the table.
struct Form {
    int line = 0;
    std::string input;
    std::string tree;
    std::string debug;
};

// One command and the lines that follow it in the table. The initial values matter: a command
// without a need, missing or mismatch line is expected to have "none" or empty text there.
struct Row {
    int line = 0;
    unsigned index = 0;
    std::string tag;
    std::string name;
    std::string route;
    std::string need = "none";
    std::string missing;
    std::string mismatch;
    std::vector<std::string> fields;
    // Runs parallel to fields: entry i tells whether fields[i] may be left out.
    std::vector<bool> optional;
    std::vector<Form> forms;  // the first with the required fields only, the last with all
};

// Reads the table line by line; the first word decides what the rest means. Every line applies to
// the latest command, and the ">" and "~" lines to its latest "<" line, so the order in the file
// matters. A file that cannot be opened gives an empty table, which the row count in the first
// test catches.
std::vector<Row> load_table() {
    std::ifstream in(std::string(QUOREL_TEST_DATA_DIR) + "/commands.txt");
    std::vector<Row> rows;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto space = line.find(' ');
        const std::string word = line.substr(0, space);
        // Kept whole besides being split into words, because the JSON and debug lines may contain
        // spaces of their own.
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        std::vector<std::string> words;
        for (std::size_t at = 0; at < rest.size();) {
            // The last word has no space after it, so the end is capped at the length. For "a b"
            // the words end at 1 and 3, and the next start, 4, ends the loop.
            const auto end = std::min(rest.find(' ', at), rest.size());
            words.push_back(rest.substr(at, end - at));
            at = end + 1;
        }
        if (word == "command") {
            Row row;
            row.line = number;
            // Both at() and stoul throw on a short or non-numeric line, so a malformed command
            // line fails the running test instead of giving a half-filled row.
            row.index = static_cast<unsigned>(std::stoul(words.at(0)));
            row.tag = words.at(1);
            row.name = words.at(2);
            row.route = words.at(3);
            rows.push_back(row);
        } else if (word == "need") {
            rows.back().need = rest;
        } else if (word == "missing") {
            rows.back().missing = rest;
        } else if (word == "mismatch") {
            rows.back().mismatch = rest;
        } else if (word == "fields") {
            for (std::string field : words) {
                // A trailing question mark is the table's sign for an optional field: "x?" is
                // stored as the name "x" with optional set.
                const bool optional = field.ends_with('?');
                if (optional) {
                    field.pop_back();
                }
                rows.back().fields.push_back(field);
                rows.back().optional.push_back(optional);
            }
        } else if (word == "<") {
            rows.back().forms.push_back(Form{number, rest, {}, {}});
        } else if (word == ">") {
            rows.back().forms.back().tree = rest;
        } else if (word == "~") {
            rows.back().forms.back().debug = rest;
        } else {
            ADD_FAILURE() << "commands.txt:" << number << ": unknown line";
        }
    }
    return rows;
}

// The file is parsed once, on first use, and the rows are shared by all tests, which only read
// them.
const std::vector<Row>& table() {
    static const std::vector<Row> rows = load_table();
    return rows;
}

const quorel_json::ToolType& type(std::string_view name) {
    const quorel_json::ToolType* found = find_model_type(name);
    if (found == nullptr) {
        // ADD_FAILURE records the failure but does not return, and the function must still give
        // back a reference, hence the static empty entry.
        ADD_FAILURE() << "no type " << name;
        static const quorel_json::ToolType none{};
        return none;
    }
    return *found;
}

// The members of an object in the order of the text.
std::vector<std::pair<std::string, quorel_json::JsonValue>> members_in_order(std::string_view text) {
    // A list of pairs keeps the keys in the order they arrive, which the tests on declared order
    // depend on.
    std::vector<std::pair<std::string, quorel_json::JsonValue>> members;
    auto status = quorel_json::read_text(text, [&](quorel_json::Source& source) {
        return quorel_json::read_map(source, [&](std::string&& key, quorel_json::Source& value) {
            // The key is stored with a placeholder first, so that the value can be read straight
            // into its final place.
            members.emplace_back(std::move(key), quorel_json::JsonValue());
            return quorel_json::read_value(value, members.back().second);
        });
    });
    EXPECT_TRUE(status.has_value()) << text;
    return members;
}

// An input that is unexpectedly accepted gives "read: " and its tree, so a comparison with an
// error message fails and shows what was read.
std::string error_of(std::string_view type_name, std::string_view input, ReadFrom from = ReadFrom::Tree) {
    auto forms = type(type_name).read(input, from);
    if (forms.has_value()) {
        return "read: " + forms->tree;
    }
    return forms.error().message;
}

// Matches the wording of the length errors: "0 elements", "1 element", "2 elements".
std::string elements(std::size_t count) { return std::to_string(count) + (count == 1 ? " element" : " elements"); }

TEST(CommandTable, HoldsEveryCommandInOrder) {
    const std::vector<Row>& rows = table();
    ASSERT_EQ(rows.size(), 200u);
    // Must stop the test on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(command_facts().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const CommandFacts& facts = command_facts()[i];
        SCOPED_TRACE(row.tag);
        EXPECT_EQ(facts.tag, row.tag);
        EXPECT_EQ(facts.name, row.name);
        EXPECT_EQ(facts.index, row.index);
        // Indexed by the numeric value of the enumerator, so the strings must stand in the order
        // of the enumeration. The same holds for the needs below.
        const char* routes[] = {"store", "effect", "effect,store", "store,after"};
        EXPECT_EQ(routes[static_cast<int>(facts.route)], row.route);
        const char* needs[] = {"none", "window", "project_scope", "project", "project_source", "project_and_scene"};
        EXPECT_EQ(needs[static_cast<int>(facts.need)], row.need);
        EXPECT_EQ(facts.missing, row.missing);
        EXPECT_EQ(facts.mismatch, row.mismatch);
        // The other tests take the first and last form of each row without checking that there is
        // one.
        ASSERT_FALSE(row.forms.empty());
    }
}

TEST(CommandTable, EveryFormReadsAndWritesBack) {
    for (const Row& row : table()) {
        for (const Form& form : row.forms) {
            SCOPED_TRACE(testing::Message() << "commands.txt:" << form.line);
            for (ReadFrom from : {ReadFrom::Text, ReadFrom::Tree}) {
                auto forms = type("CommandKind").read(form.input, from);
                ASSERT_TRUE(forms.has_value()) << forms.error().to_string();
                EXPECT_EQ(forms->tree, form.tree);
                EXPECT_EQ(forms->debug, form.debug);
                // Reading the straight form back must give the same tree, which shows that writing
                // lost nothing.
                auto again = type("CommandKind").read(forms->straight, ReadFrom::Text);
                ASSERT_TRUE(again.has_value()) << again.error().to_string();
                EXPECT_EQ(again->tree, form.tree);
                // In an envelope, with every other member none.
                auto envelope = type("GenericCommand").read("{\"kind\":" + form.input + "}", from);
                ASSERT_TRUE(envelope.has_value()) << envelope.error().to_string();
                // The tree form lists the members alphabetically and writes absent ones as null,
                // so the input's single member comes back as five.
                EXPECT_EQ(envelope->tree, "{\"interaction\":null,\"kind\":" + form.tree +
                                              ",\"scope\":null,\"source_window\":null,\"transaction\":null}");
            }
        }
    }
}

TEST(CommandTable, RequiredFieldsAndDeclaredOrder) {
    for (const Row& row : table()) {
        SCOPED_TRACE(row.tag);
        // Written straight, the fields follow the tag in declared order.
        auto full = type("CommandKind").read(row.forms.back().input, ReadFrom::Tree);
        ASSERT_TRUE(full.has_value());
        auto written = members_in_order(full->straight);
        // One more than the fields, for the "kind" tag in front.
        ASSERT_EQ(written.size(), row.fields.size() + 1);
        EXPECT_EQ(written[0].first, "kind");
        for (std::size_t i = 0; i < row.fields.size(); ++i) {
            EXPECT_EQ(written[i + 1].first, row.fields[i]);
        }
        // The first form holds exactly the required fields; each one left
        // out is the missing-field error.
        const auto minimal = members_in_order(row.forms.front().input);
        std::vector<std::string> required;
        for (std::size_t i = 0; i < row.fields.size(); ++i) {
            if (!row.optional[i]) {
                required.push_back(row.fields[i]);
            }
        }
        std::vector<std::string> given;
        for (const auto& [key, value] : minimal) {
            if (key != "kind") {
                given.emplace_back(key);
            }
        }
        // Compares names, number and order, so a first form that also carries an optional field
        // fails here.
        EXPECT_EQ(given, required);
        for (const std::string& field : required) {
            // Rebuilds the object with a single field removed, so the expected error can only come
            // from that field.
            std::vector<quorel_json::JsonMember> kept;
            for (const auto& [key, value] : minimal) {
                if (key != field) {
                    kept.push_back({key, value});
                }
            }
            const std::string text = quorel_json::write_text(quorel_json::JsonObject::from_members(kept));
            EXPECT_EQ(error_of("CommandKind", text), "missing field `" + field + "`");
        }
        // The array form takes the fields by position, every one present.
        quorel_json::JsonArray array{quorel_json::JsonValue(row.tag)};
        // Starts at 1 because written[0] is the tag, which already opens the array. The values
        // come from the last form, so optional fields have their places filled too.
        for (std::size_t i = 1; i < written.size(); ++i) {
            array.push_back(written[i].second);
        }
        const std::string text = quorel_json::write_text(quorel_json::JsonValue(array));
        auto by_position = type("CommandKind").read(text, ReadFrom::Text);
        ASSERT_TRUE(by_position.has_value()) << text << ": " << by_position.error().to_string();
        EXPECT_EQ(by_position->tree, row.forms.back().tree);
        const std::size_t count = row.fields.size();
        // Without fields the last element is the tag itself, and removing it would test something
        // else.
        if (count > 0) {
            // A shortened copy, so the full array remains for the next check. The tag is not
            // counted: with two fields this leaves one, and the error says "invalid length 1" and
            // "with 2 elements".
            quorel_json::JsonArray shorter(array.begin(), array.end() - 1);
            EXPECT_EQ(error_of("CommandKind", quorel_json::write_text(quorel_json::JsonValue(shorter))),
                      "invalid length " + std::to_string(count - 1) +
                          ", expected struct variant CommandKind::" + row.name + " with " + elements(count));
        }
        // One element too many has its own wording: with two fields the error is "invalid length
        // 3, expected 2 elements in sequence".
        array.push_back(quorel_json::JsonValue(nullptr));
        EXPECT_EQ(error_of("CommandKind", quorel_json::write_text(quorel_json::JsonValue(array))),
                  "invalid length " + std::to_string(count + 1) + ", expected " + elements(count) + " in sequence");
    }
}

// A command as the action of a notification, tagged by its integer tag.
std::string in_notification(const std::string& command) {
    // The command's JSON becomes the "kind" of an envelope inside the notification's only action.
    // The closing text ends, in turn, that envelope, the action, the list, the notification, the
    // outer command and the outer envelope.
    return R"({"kind":{"kind":"notification.create","notification":{"id":"n","created_at":0,"title":"t",)"
           R"("kind":{"kind":"Info"},"closed":false,"actions":[{"label":"go","command":{"kind":)" +
           command + "}}]}}}";
}

TEST(CommandTable, IntegerTagsOnlyInNestedEnvelopes) {
    for (const Row& row : table()) {
        SCOPED_TRACE(row.tag);
        std::string input = row.forms.back().input;
        // Matches only when the table writes the tag without spaces around the colon; the
        // assertion below stops the test if it does not.
        const std::string named = "\"kind\":\"" + row.tag + "\"";
        const auto at = input.find(named);
        ASSERT_NE(at, std::string::npos);
        // Only the tag changes, from the quoted name to the bare number; the fields stay as they
        // were.
        input.replace(at, named.size(), "\"kind\":" + std::to_string(row.index));
        for (ReadFrom from : {ReadFrom::Text, ReadFrom::Tree}) {
            auto nested = type("GenericCommand").read(in_notification(input), from);
            ASSERT_TRUE(nested.has_value()) << nested.error().to_string();
            // The number is accepted on reading but written back as the name, so the expected tree
            // is the same as for the named form. A substring search suffices because the rest of
            // the notification is not under test.
            EXPECT_NE(nested->tree.find("\"command\":{\"interaction\":null,\"kind\":" + row.forms.back().tree),
                      std::string::npos)
                << nested->tree;
            // A page's own envelope names its command (text adds a position).
            const std::string error = error_of("GenericCommand", "{\"kind\":" + input + "}", from);
            // The same input placed directly in the outer envelope must be refused. Only the start
            // is compared, since the end differs between the two sources.
            EXPECT_TRUE(error.starts_with("invalid type: integer `" + std::to_string(row.index) +
                                          "`, expected variant identifier"))
                << error;
        }
    }
    // The numbers 176, 178 and 179 lie inside the range but belong to no command, which leaves 200
    // of 203, the row count of the first test. 203 is the first number past the end, and 65536
    // would turn into 0 if it were cut to 16 bits.
    for (const char* unused : {"176", "178", "179", "203", "65536"}) {
        EXPECT_EQ(error_of("GenericCommand", in_notification(std::string("{\"kind\":") + unused + "}")),
                  std::string("invalid value: integer `") + unused + "`, expected variant index 0 <= i < 203");
    }
}

}  // namespace
}  // namespace quorel_store
