/*
 * Lets a test run one reader over the same JSON in three forms and compare the outcome as a single
 * string, while the decoded value arrives through `out`. Each record reader pairs a static table
 * of member names with a callback that receives an index into that table, so the table order and
 * the branches of the callback must change together. `read_from` decides only where the `Source`
 * comes from; the readers are the same for all three.
 */
#pragma once

// A few hand-written readers in the shape generated code takes, and a runner
// that reads the same input from each of the three sources.

#include <optional>
#include <string>
#include <string_view>

#include "quorel_json/codec.hpp"
#include "quorel_json/read.hpp"

namespace quorel_json::testing {

enum class From { Text, Tree, Buffered };

// Reads `json` from the chosen source: as text, as a tree parsed from it, or
// as the data of a tagged object that holds it (buffered from text). Returns
// the error text, or "ok".
template <typename T>
std::string read_from(From from, std::string_view json, Status (*reader)(Source&, T&), T& out) {
    Status status;
    switch (from) {
        case From::Text:
            status = read_text(json, [&](Source& s) { return reader(s, out); });
            break;
        case From::Tree: {
            // Text that does not parse ends here with the prefix "parse: ", and the reader is not
            // called.
            auto tree = parse_text(json);
            if (!tree) {
                return "parse: " + tree.error().to_string();
            }
            status = read_tree(*tree, [&](Source& s) { return reader(s, out); });
            break;
        }
        case From::Buffered: {
            static constexpr std::string_view tags[] = {"Holder"};
            static constexpr FieldDesc fields[] = {{"value"}};
            // `json` is spliced in unchecked, so it has to be one complete value: `5` becomes
            // `{"kind":"Holder","value":5}`.
            const std::string text = std::string(R"({"kind":"Holder","value":)") + std::string(json) + "}";
            status = read_text(text, [&](Source& s) {
                return read_tagged_enum(s, TaggedEnumDesc{"Holder", "kind", tags}, [&](std::size_t, Source& data) {
                    return read_record(data, RecordDesc{"struct variant Holder::Holder", fields},
                                       [&](std::size_t, Source& value) { return reader(value, out); });
                });
            });
            // The prefix is 25 characters long, so a fault in column 1 of `json` would be reported
            // in column 26; just the message is returned.
            if (!status) {
                // The position belongs to the holder's text.
                return status.error().message;
            }
            break;
        }
    }
    return status ? std::string("ok") : status.error().to_string();
}

struct TakePreviewDialog {
    std::string scene_id;
    std::string take_id;
    std::optional<std::string> main_clip_id;
};

inline Status read_take_preview_dialog(Source& source, TakePreviewDialog& out) {
    // The `true` lets `main_clip_id` be left out of the input; the member then stays empty.
    static constexpr FieldDesc fields[] = {{"scene_id"}, {"take_id"}, {"main_clip_id", true}};
    return read_record(source, RecordDesc{"struct TakePreviewDialog", fields}, [&](std::size_t i, Source& s) {
        switch (i) {
            case 0:
                return read_string(s, out.scene_id);
            case 1:
                return read_string(s, out.take_id);
            // Index 2, the last entry of `fields`. Having it as the default also gives every path
            // a return value.
            default:
                return read_optional_string(s, out.main_clip_id);
        }
    });
}

// One signed, one unsigned and one floating member, so a single record goes through three number
// readers.
struct Window {
    std::int32_t id = 0;
    std::uint32_t count = 0;
    double time = 0;
};

inline Status read_window(Source& source, Window& out) {
    static constexpr FieldDesc fields[] = {{"id"}, {"count"}, {"time"}};
    return read_record(source, RecordDesc{"struct Window", fields}, [&](std::size_t i, Source& s) {
        switch (i) {
            case 0:
                return read_i32(s, out.id);
            case 1:
                return read_u32(s, out.count);
            default:
                return read_f64(s, out.time);
        }
    });
}

struct MediaStatus {
    // Index into the `tags` table of `read_media_status`, so the order there fixes these numbers.
    std::size_t variant = 0;  // Ready, Recovering, Error
    double progress = 0;
    std::string error;
};

inline Status read_media_status(Source& source, MediaStatus& out) {
    static constexpr std::string_view tags[] = {"Ready", "Recovering", "Error"};
    return read_tagged_enum(source, TaggedEnumDesc{"MediaStatus", "kind", tags}, [&](std::size_t v, Source& data) {
        // Stored before the data is read, so it is already set when reading the data fails.
        out.variant = v;
        // Ready carries no members; `progress` and `error` keep whatever they held before.
        if (v == 0) {
            return read_unit_data(data);
        }
        if (v == 1) {
            // With a single entry the index can only be 0, so the callback ignores it.
            static constexpr FieldDesc fields[] = {{"progress"}};
            return read_record(data, RecordDesc{"struct variant MediaStatus::Recovering", fields},
                               [&](std::size_t, Source& s) { return read_f64(s, out.progress); });
        }
        static constexpr FieldDesc fields[] = {{"error"}};
        return read_record(data, RecordDesc{"struct variant MediaStatus::Error", fields},
                           [&](std::size_t, Source& s) { return read_string(s, out.error); });
    });
}

}  // namespace quorel_json::testing
