#include <fmt/format.h>

#include "content.hpp"
#include "text_source.hpp"
#include "tree_source.hpp"

namespace quorel_json {
namespace detail {
namespace {

template <typename S>
Status build_tree(S& source, JsonValue& out) {
    auto scalar = source.next();
    if (!scalar) {
        return std::unexpected(std::move(scalar.error()));
    }
    switch (scalar->kind) {
        case JsonKind::Null:
            out = JsonValue();
            return {};
        case JsonKind::Bool:
            out = JsonValue(scalar->boolean);
            return {};
        case JsonKind::U64:
            out = JsonValue(static_cast<unsigned long long>(scalar->u64));
            return {};
        case JsonKind::I64:
            out = JsonValue(static_cast<long long>(scalar->i64));
            return {};
        case JsonKind::F64:
            out = JsonValue(scalar->f64);
            return {};
        case JsonKind::String:
            out = JsonValue(scalar->string);
            return {};
        case JsonKind::Array: {
            if (auto status = source.enter(); !status) {
                return status;
            }
            JsonArray array;
            while (true) {
                auto more = source.next_element();
                if (!more) {
                    return std::unexpected(std::move(more.error()));
                }
                if (!*more) {
                    break;
                }
                array.emplace_back();
                if (auto status = build_tree(source, array.back()); !status) {
                    return status;
                }
            }
            out = JsonValue(std::move(array));
            return {};
        }
        case JsonKind::Object: {
            if (auto status = source.enter(); !status) {
                return status;
            }
            std::vector<JsonMember> members;
            std::string_view name;
            while (true) {
                auto more = source.next_key(name);
                if (!more) {
                    return std::unexpected(std::move(more.error()));
                }
                if (!*more) {
                    break;
                }
                members.emplace_back(std::string(name), JsonValue());
                if (auto status = build_tree(source, members.back().second); !status) {
                    return status;
                }
            }
            out = JsonValue(JsonObject::from_members(std::move(members)));
            return {};
        }
    }
    return {};
}

Status buffer_into(Source& source, Content& out) {
    auto scalar = source.next();
    if (!scalar) {
        return std::unexpected(std::move(scalar.error()));
    }
    switch (scalar->kind) {
        case JsonKind::Null:
            out.data = std::monostate{};
            return {};
        case JsonKind::Bool:
            out.data = scalar->boolean;
            return {};
        case JsonKind::U64:
            out.data = scalar->u64;
            return {};
        case JsonKind::I64:
            out.data = scalar->i64;
            return {};
        case JsonKind::F64:
            out.data = scalar->f64;
            return {};
        case JsonKind::String:
            out.data = std::string(scalar->string);
            return {};
        case JsonKind::Array: {
            if (auto status = source.enter(); !status) {
                return status;
            }
            ContentSeq seq;
            while (true) {
                auto more = source.next_element();
                if (!more) {
                    return std::unexpected(std::move(more.error()));
                }
                if (!*more) {
                    break;
                }
                seq.emplace_back();
                if (auto status = buffer_into(source, seq.back()); !status) {
                    return status;
                }
            }
            out.data = std::move(seq);
            return {};
        }
        case JsonKind::Object: {
            if (auto status = source.enter(); !status) {
                return status;
            }
            ContentMap map;
            std::string_view name;
            while (true) {
                auto more = source.next_key(name);
                if (!more) {
                    return std::unexpected(std::move(more.error()));
                }
                if (!*more) {
                    break;
                }
                map.emplace_back(std::string(name), Content());
                if (auto status = buffer_into(source, map.back().second); !status) {
                    return status;
                }
            }
            out.data = std::move(map);
            return {};
        }
    }
    return {};
}

}  // namespace

Result<Content> buffer_value(Source& source) {
    Content content;
    if (auto status = buffer_into(source, content); !status) {
        return std::unexpected(std::move(status.error()));
    }
    return content;
}

Status build_value(Source& source, JsonValue& out) { return build_tree(source, out); }

}  // namespace detail

std::string Error::to_string() const {
    if (line == 0) {
        return message;
    }
    return fmt::format("{} at line {} column {}", message, line, column);
}

Result<JsonValue> parse_text(std::string_view text) {
    detail::TextSource source(text);
    JsonValue value;
    if (auto status = detail::build_tree(source, value); !status) {
        return std::unexpected(std::move(status.error()));
    }
    if (auto status = source.finish(); !status) {
        return std::unexpected(std::move(status.error()));
    }
    return value;
}

Status read_text(std::string_view text, FunctionRef<Status(Source&)> reader) {
    detail::TextSource source(text);
    if (auto status = reader(source); !status) {
        return std::unexpected(source.locate(std::move(status.error())));
    }
    return source.finish();
}

Status read_tree(const JsonValue& value, FunctionRef<Status(Source&)> reader) {
    auto source = detail::tree_source(value);
    return reader(*source);
}

}  // namespace quorel_json
