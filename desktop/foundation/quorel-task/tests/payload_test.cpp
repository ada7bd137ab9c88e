/*
 * Exercises task payloads, registries, requests and errors by comparing exact JSON, hashes and
 * error messages. A small payload of its own is registered at namespace scope under
 * "PingTaskArgs", so reading by tag can find it in the same way as the real types. Reads go
 * through helpers that take the input either straight from text or from a parsed tree, because the
 * two sources can meet keys in a different order. Failed reads are checked by their full message,
 * so a change of wording in the codec shows up here.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quorel_blake3/blake3.hpp"
#include "quorel_json/codec.hpp"
#include "quorel_task/payload.hpp"
#include "quorel_task/request.hpp"

namespace {

using quorel_task::Family;

// A payload type of the tests' own: a record of one field.
struct Ping {
    // Raw bytes: the string may hold something that is not UTF-8, which is refused when it is
    // written and not here.
    std::string path;
};

// Writes the record's own fields without a "type" key. The tag is added around them by
// `write_payload` and `payload_text`, while `hash()` covers the untagged object, so adding the tag
// here would change both results.
class PingArgs final : public quorel_task::TaskArgs {
public:
    explicit PingArgs(Ping value) : value_(std::move(value)) {}
    void write(quorel_json::Writer& writer) const override {
        // The argument is the number of keys that follow, so it has to change together with the
        // fields.
        writer.begin_object(1);
        writer.key("path");
        // Goes through `path` so that bytes which are not UTF-8 turn into an error. `write`
        // returns nothing; the failure reaches the caller through the result of `payload_text` or
        // `hash`.
        writer.path(value_.path);
        writer.end_object();
    }
    // Names the held `Ping`, not this wrapper, and must agree with what `value()` points to, since
    // that pointer carries no type.
    const std::type_info& type() const override { return typeid(Ping); }
    std::string_view type_name() const override { return "PingTaskArgs"; }
    void write_debug(std::string& out) const override { out += "Ping"; }
    // Points into this object, so it is valid only while the payload lives.
    const void* value() const override { return &value_; }
    quorel_task::Affinity affinity() const override { return {}; }

private:
    Ping value_;
};

// The reader that the registry calls once the tag has picked "PingTaskArgs". `out` is assigned
// only on success; after a failure it keeps what it held.
quorel_json::Status read_ping(quorel_json::Source& entries, bool, std::unique_ptr<quorel_task::TaskPayload>& out) {
    static constexpr quorel_json::FieldDesc fields[] = {{"path"}};
    Ping ping;
    // The callback ignores the field index because the record has a single field. With a second
    // one it would have to choose the target by index.
    auto status = quorel_json::read_record(entries, quorel_json::RecordDesc{"struct PingTaskArgs", fields},
                                           [&](std::size_t, quorel_json::Source& s) {
                                               return quorel_json::read_path_text(s, ping.path);
                                           });
    if (status) {
        out = std::make_unique<PingArgs>(std::move(ping));
    }
    return status;
}

// Registers during static initialisation, before a test runs. The expected message for "Nope"
// lists this name alone, so another `Family::Args` type linked into this program would change it.
const quorel_task::Registrar ping_registrar(Family::Args, "PingTaskArgs", &read_ping);

// Gives "ok" or the error message. `Base` picks the family through the type of `payload`. With
// `tree` set, `text` must be valid JSON, as the parse result is dereferenced at once.
template <typename Base>
std::string read_error(std::string_view text, bool tree) {
    std::unique_ptr<Base> payload;
    quorel_json::Status status;
    if (tree) {
        status = quorel_json::read_tree(*quorel_json::parse_text(text),
                                        [&](quorel_json::Source& s) { return quorel_task::read_payload(s, payload); });
    } else {
        status = quorel_json::read_text(text, [&](quorel_json::Source& s) { return quorel_task::read_payload(s, payload); });
    }
    return status ? std::string("ok") : status.error().message;
}

// Goes by way of a tree, which orders its keys, so "path" comes before "type" here while
// `payload_text` puts "type" first.
std::string tree_text(const quorel_task::TaskPayload& payload) {
    quorel_json::TreeWriter writer;
    quorel_task::write_payload(writer, payload);
    return quorel_json::write_text(writer.take());
}

TEST(TaskPayload, TypedFormsOfARecordAndARecordWithoutData) {
    PingArgs ping(Ping{"/tmp/a b"});
    EXPECT_EQ(quorel_task::payload_text(ping).value(), R"({"type":"PingTaskArgs","path":"/tmp/a b"})");
    EXPECT_EQ(tree_text(ping), R"({"path":"/tmp/a b","type":"PingTaskArgs"})");
    EXPECT_EQ(ping.hash().value(), quorel_blake3::hex_digest(R"({"path":"/tmp/a b"})"));
    auto update = quorel_task::make_void_update();
    EXPECT_EQ(quorel_task::payload_text(*update).value(), R"({"type":"VoidTaskUpdate"})");
    // "type" anywhere, from text and from a tree.
    for (const bool tree : {false, true}) {
        // The tag comes last: read from text, "path" is met before the type that takes it is
        // known.
        EXPECT_EQ(read_error<quorel_task::TaskArgs>(R"({"path":"x","type":"PingTaskArgs"})", tree), "ok");
        // The unknown key "more" is skipped, not refused.
        EXPECT_EQ(read_error<quorel_task::TaskArgs>(R"({"type":"PingTaskArgs","path":"x","more":[1]})", tree), "ok");
        EXPECT_EQ(read_error<quorel_task::TaskUpdate>(R"({"type":"VoidTaskUpdate"})", tree), "ok");
    }
}

TEST(TaskPayload, PathsThatAreNotTextCannotBeWritten) {
    // The byte 0xff never occurs in UTF-8.
    PingArgs ping(Ping{"/tmp/\xff"});
    EXPECT_EQ(quorel_task::payload_text(ping).error().message, "path contains invalid UTF-8 characters");
    EXPECT_EQ(ping.hash().error().message, "path contains invalid UTF-8 characters");
}

TEST(TaskPayload, ReadFailures) {
    struct Case {
        std::string_view text;
        bool tree;
        std::string_view error;
    };
    // Key order decides the last two failures. With "z" after the tag the void update counts two
    // entries, the tag included; with "a" before the tag it reports a map instead.
    for (const Case& c : {
             Case{R"({"type":5})", true, "invalid type: integer `5`, expected dyn TaskArgs"},
             Case{"[1]", true, "invalid type: sequence, expected dyn TaskArgs"},
             Case{R"({"path":"x"})", true, "missing field `type`"},
             Case{R"({"path":"x"})", false, "missing field `type`"},
             Case{R"({"type":"Nope"})", true, "unknown variant `Nope`, expected `PingTaskArgs`"},
             Case{R"({"type":"PingTaskArgs","path":1})", true, "invalid type: integer `1`, expected path string"},
             // A tree orders its keys: "z" stays after "type".
             Case{R"({"type":"VoidTaskUpdate","z":1})", true, "invalid length 2, expected fewer elements in map"},
             Case{R"({"a":1,"type":"VoidTaskUpdate"})", true, "invalid type: map, expected unit struct VoidTaskUpdate"},
         }) {
        SCOPED_TRACE(c.text);
        // Chooses the family to read from the case's own words, so a new update case has to
        // mention "TaskUpdate" in its error or "Void" in its text. Anything else is read as
        // `TaskArgs`.
        if (c.error.find("TaskUpdate") != std::string_view::npos || c.text.find("Void") != std::string_view::npos) {
            EXPECT_EQ(read_error<quorel_task::TaskUpdate>(c.text, c.tree), c.error);
        } else {
            EXPECT_EQ(read_error<quorel_task::TaskArgs>(c.text, c.tree), c.error);
        }
    }
}

TEST(TaskPayload, RegistryMarksNamesRegisteredTwice) {
    // Linked by hand, each later node pointing to the one before, and `build` starts from the
    // last: Alone, Twice, Twice.
    quorel_task::Registration first{Family::Update, "Twice", &read_ping};
    quorel_task::Registration second{Family::Update, "Twice", &read_ping, &first};
    quorel_task::Registration other{Family::Update, "Alone", &read_ping, &second};
    const auto registry = quorel_task::TaskRegistry::build(Family::Update, &other);
    // A repeated name is kept in the list, hence three and not two.
    ASSERT_EQ(registry.names().size(), 3U);
    EXPECT_EQ(registry.names()[0], "Alone");
    // A null `read` marks the repeated name. The entry can still be found, which lets the read
    // below report a non-unique tag and not an unknown variant.
    EXPECT_EQ(registry.find("Twice")->read, nullptr);
    std::unique_ptr<quorel_task::TaskPayload> payload;
    auto status = quorel_json::read_text(R"({"type":"Twice"})", [&](quorel_json::Source& s) {
        return quorel_task::read_payload(s, registry, payload);
    });
    EXPECT_EQ(status.error().message, "non-unique tag of dyn TaskUpdate: \"Twice\"");
    // The program's registries are built once and shared.
    EXPECT_EQ(&quorel_task::registry(Family::Args), &quorel_task::registry(Family::Args));
}

TEST(TaskPayload, TakingOutTheConcreteValue) {
    std::shared_ptr<const quorel_task::TaskUpdate> update = quorel_task::make_void_update();
    EXPECT_TRUE(quorel_task::take_update<quorel_task::VoidTaskUpdate>(update, "T").has_value());
    // The name serves only the message, which appends "::Update" to it; the match is made on the
    // template argument.
    EXPECT_EQ(quorel_task::take_update<Ping>(update, "quorel::tasks::export_video::ExportVideoTask").error(),
              "update is not of type quorel::tasks::export_video::ExportVideoTask::Update");
}

TEST(TaskRequest, FormAndHash) {
    auto request = quorel_task::make_request(7, "ping", std::make_unique<PingArgs>(Ping{"p"}),
                                             quorel_task::TaskPriority::Normal, false, 4);
    ASSERT_TRUE(request.has_value());
    // The request hash is built in two steps: the digest of the untagged arguments, then the
    // digest of kind, colon and that hex text. The id, priority and concurrency do not enter it.
    const std::string args_hash = quorel_blake3::hex_digest(R"({"path":"p"})");
    EXPECT_EQ(request->hash, quorel_blake3::hex_digest("ping:" + args_hash));
    quorel_json::TreeWriter writer;
    // Unqualified, so the overload is found through the namespace of its arguments.
    write_json(writer, *request);
    const std::string text = quorel_json::write_text(writer.take());
    EXPECT_EQ(text, R"({"args":{"path":"p","type":"PingTaskArgs"},"hash":")" + request->hash +
                        R"(","id":7,"kind":"ping","max_concurrency":4,"poisonous":false,"priority":"Normal"})");
    quorel_task::TaskRequest read;
    ASSERT_TRUE(quorel_json::read_tree(*quorel_json::parse_text(text),
                                       [&](quorel_json::Source& s) { return read_json(s, read); }));
    EXPECT_EQ(read.hash, request->hash);
    // The arguments were rebuilt through the registry, and hashing them again must give the digest
    // from before the round trip.
    EXPECT_EQ(read.args->hash().value(), args_hash);
}

TEST(TaskRequest, ReadFailures) {
    const std::string args = R"("args":{"type":"PingTaskArgs","path":"p"})";
    const std::string rest = R"("kind":"k","hash":"h","poisonous":false)";
    struct Case {
        // Owns its text, because the cases below are joined at run time and a view would outlive
        // the temporary string.
        std::string text;
        std::string_view error;
    };
    for (const Case& c : {
             // The objects share valid fragments and differ in one flaw. The last case uses the
             // positional form, an array of seven elements, and is one short.
             Case{"{" + args + "," + rest + R"(,"id":1,"priority":"Low","max_concurrency":-1})",
                  "invalid value: integer `-1`, expected usize"},
             Case{"{" + args + "," + rest + R"(,"id":1.5,"priority":"Low","max_concurrency":1})",
                  "invalid type: floating point `1.5`, expected u64"},
             Case{"{" + args + "," + rest + R"(,"id":1,"max_concurrency":1})", "missing field `priority`"},
             Case{"{" + args + "," + rest + R"(,"id":1,"priority":"Urgent","max_concurrency":1})",
                  "unknown variant `Urgent`, expected one of `Critical`, `High`, `Normal`, `Low`, `Background`"},
             Case{R"([1,"k",{"type":"PingTaskArgs","path":"p"},"h","Low",false])",
                  "invalid length 6, expected struct TaskRequest with 7 elements"},
         }) {
        SCOPED_TRACE(c.text);
        quorel_task::TaskRequest request;
        auto status = quorel_json::read_tree(*quorel_json::parse_text(c.text),
                                             [&](quorel_json::Source& s) { return read_json(s, request); });
        // Leaves the test on an unexpected success, so that `error()` is read only when there is
        // one.
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().message, c.error);
    }
}

TEST(TaskRequest, PriorityAndError) {
    // Gives the short form of the error that was read, or the message of the failed read.
    auto error_of = [](std::string_view text, bool tree) -> std::string {
        quorel_task::TaskError error;
        auto reader = [&](quorel_json::Source& s) { return read_json(s, error); };
        auto status = tree ? quorel_json::read_tree(*quorel_json::parse_text(text), reader)
                           : quorel_json::read_text(text, reader);
        return status ? error.to_string() : status.error().message;
    };
    // A kind without data may be a bare string or an object with a null value; `Other` needs the
    // object to carry its message.
    EXPECT_EQ(error_of(R"("Busy")", false), "busy");
    EXPECT_EQ(error_of(R"({"Busy":null})", true), "busy");
    EXPECT_EQ(error_of(R"({"Other":"disk full"})", true), "other disk full");
    EXPECT_EQ(error_of(R"("Lost")", false),
              "unknown variant `Lost`, expected one of `Cancelled`, `Busy`, `Crashed`, `Other`");
    std::string text;
    quorel_json::TextWriter writer(text);
    write_json(writer, quorel_task::TaskError{quorel_task::TaskError::Kind::Other, "x"});
    EXPECT_EQ(text, R"({"Other":"x"})");
}

// What a user is told of a failed task: words for every kind, the message
// alone for `Other`.
TEST(TaskRequest, EveryErrorKindReadsInWords) {
    using Kind = quorel_task::TaskError::Kind;
    struct Case {
        quorel_task::TaskError error;
        std::string text;
    };
    const Case cases[] = {
        {{Kind::Cancelled, {}}, "The task was cancelled"},
        {{Kind::Busy, {}}, "The task could not run: every worker for it is busy"},
        {{Kind::Crashed, {}}, "The task stopped: its worker process ended before it finished"},
        {{Kind::Other, "No space left on device (/out/a.mp4)"}, "No space left on device (/out/a.mp4)"},
    };
    for (const Case& c : cases) {
        // Labels the case with the short form, which for `Other` puts "other " before the message;
        // `text()` does not.
        SCOPED_TRACE(c.error.to_string());
        EXPECT_EQ(c.error.text(), c.text);
    }
}

}  // namespace
