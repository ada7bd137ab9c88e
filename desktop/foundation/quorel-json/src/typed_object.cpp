// Values read in two steps: a one-field tuple record that may come bare or in
// an array, and objects that name their own type in one of their members.

#include <optional>
#include <string>

#include "content.hpp"
#include "quorel_json/codec.hpp"
#include "quorel_sys/try.hpp"
#include "walk.hpp"

namespace quorel_json {
namespace {

// Hands back one value already taken from a source, then reads on from it.
class ReplayOne final : public Source {
public:
    ReplayOne(Source& inner, const Scalar& taken) : inner_(inner), taken_(taken) {}

    SourceKind kind() const override { return inner_.kind(); }
    // The first call returns the stored value without touching the inner source; later calls go
    // through.
    Result<Scalar> next() override {
        if (pending_) {
            pending_ = false;
            return taken_;
        }
        return inner_.next();
    }
    // A container announced by `next` has not been entered yet, so after the replay the inner
    // source still stands where `enter` expects it.
    Status enter() override { return inner_.enter(); }
    Status skip() override {
        if (pending_) {
            pending_ = false;
            // A scalar was already consumed when it was taken, so dropping it is enough. An array
            // or object was only announced, and its contents must still be skipped in the inner
            // source.
            if (taken_.kind != JsonKind::Array && taken_.kind != JsonKind::Object) {
                return {};
            }
        }
        return inner_.skip();
    }
    Result<bool> next_is_null() override {
        if (pending_) {
            if (taken_.kind != JsonKind::Null) {
                // The value stays pending, so the reader can still get it from `next`.
                return false;
            }
            pending_ = false;
            return true;
        }
        return inner_.next_is_null();
    }
    Result<bool> next_element() override { return inner_.next_element(); }
    Result<bool> next_key(std::string_view& name) override { return inner_.next_key(name); }
    Status end_array(std::size_t read) override { return inner_.end_array(read); }
    Status end_object() override { return inner_.end_object(); }
    std::optional<std::size_t> announced_size() const override { return inner_.announced_size(); }
    Error error(std::string message) const override { return inner_.error(std::move(message)); }
    Error locate(Error error) const override { return inner_.locate(std::move(error)); }

private:
    Source& inner_;
    Scalar taken_;
    bool pending_ = true;
};

// The members of an object after its type name, presented as an object of
// their own: the inner source stands inside the object, after the name's
// value. Follows how deep the reader is, so that it knows when the reader
// leaves the object or declares it finished.
class RestOfObject final : public Source {
public:
    RestOfObject(Source& inner, std::optional<std::size_t> total) : inner_(inner), total_(total) {}

    SourceKind kind() const override { return inner_.kind(); }

    Result<Scalar> next() override {
        // The real object was entered before this source was made, so it is announced again
        // without asking the inner source, which would read on into the members.
        if (!entered_) {
            Scalar object;
            object.kind = JsonKind::Object;
            return object;
        }
        return inner_.next();
    }

    Status enter() override {
        // The first `enter` only marks the object as entered; passing it on would try to enter a
        // second container.
        if (!entered_) {
            entered_ = true;
            return {};
        }
        auto status = inner_.enter();
        // Counts only containers that were really entered; level 0 is the object itself.
        if (status) {
            ++level_;
        }
        return status;
    }

    Status skip() override {
        if (!entered_) {
            entered_ = true;
            // Walks this source rather than the inner one, so members are counted and the end is
            // noted in `next_key`.
            return detail::each_member(*this, [](std::string_view, Source& s) { return s.skip(); });
        }
        return inner_.skip();
    }

    Result<bool> next_is_null() override {
        if (!entered_) {
            return false;
        }
        return inner_.next_is_null();
    }

    Result<bool> next_element() override {
        auto more = inner_.next_element();
        // No more elements means the array has been closed, so the reader is one level up.
        if (more && !*more) {
            --level_;
        }
        return more;
    }

    Result<bool> next_key(std::string_view& name) override {
        // The object is already closed in the inner source; asking again would read what follows
        // it.
        if (finished_) {
            return false;
        }
        auto more = inner_.next_key(name);
        // Only keys at level 0 belong to this object. Those of nested objects pass through
        // uncounted, and the end of a nested object lowers the level instead.
        if (more && level_ == 0) {
            if (*more) {
                ++members_read_;
            } else {
                finished_ = true;
            }
        } else if (more && !*more) {
            --level_;
        }
        return more;
    }

    Status end_array(std::size_t read) override {
        auto status = inner_.end_array(read);
        --level_;
        return status;
    }

    Status end_object() override {
        // At level 0 the reader is closing this object, which needs the count of leftover members
        // that `finish` makes.
        if (level_ == 0) {
            return finish();
        }
        auto status = inner_.end_object();
        --level_;
        return status;
    }

    std::optional<std::size_t> announced_size() const override {
        // Until the object is entered its size is left unannounced, since the inner source already
        // stands among the members.
        return entered_ ? inner_.announced_size() : std::nullopt;
    }

    Error error(std::string message) const override { return inner_.error(std::move(message)); }
    Error locate(Error error) const override { return inner_.locate(std::move(error)); }

    // Leaves the object; members the reader did not take fail.
    Status finish() {
        // Makes a second call harmless: `read_self_typed` calls this after the body, which may
        // have closed the object itself through `next_key` or `end_object`.
        if (finished_) {
            return {};
        }
        std::string_view name;
        auto more = TRY(inner_.next_key(name));
        finished_ = true;
        if (!more) {
            return {};
        }
        // Every member counts: the name, those read, and those left.
        std::size_t count = 1 + members_read_ + 1;
        // A total announced up front is used as it is. Otherwise the remaining members are skipped
        // and counted: for `{"type":"a","x":1,"y":2}` with only `x` read, the count starts at 1 +
        // 1 + 1 = 3 and no further key raises it. A fault met while skipping is returned in place
        // of the length error.
        if (total_) {
            count = *total_;
        } else {
            if (auto status = inner_.skip(); !status) {
                return status;
            }
            while (true) {
                auto again = TRY(inner_.next_key(name));
                if (!again) {
                    break;
                }
                ++count;
                if (auto status = inner_.skip(); !status) {
                    return status;
                }
            }
        }
        return std::unexpected(inner_.error(invalid_length(count, "fewer elements in map")));
    }

private:
    Source& inner_;
    std::optional<std::size_t> total_;
    bool entered_ = false;
    bool finished_ = false;
    // How deep inside the object's members the reader stands.
    std::size_t level_ = 0;
    std::size_t members_read_ = 0;
};

}  // namespace

Status read_path_text(Source& source, std::string& out) {
    auto scalar = TRY(source.next());
    if (scalar.kind != JsonKind::String) {
        return std::unexpected(wrong_type(source, scalar, "path string"));
    }
    out.assign(scalar.string);
    return {};
}

// Accepts either the bare value or an array of exactly one element. The form is only known once
// `next` has consumed or announced the value, so a bare one is handed to `inner` through a replay.
// An array given to a type that itself reads arrays is therefore always taken as the wrapper:
// `[[1]]` passes `[1]` on.
Status read_newtype(Source& source, std::string_view name, FunctionRef<Status(Source&)> inner) {
    auto scalar = TRY(source.next());
    if (scalar.kind != JsonKind::Array) {
        ReplayOne replay(source, scalar);
        return inner(replay);
    }
    if (auto status = source.enter(); !status) {
        return status;
    }
    auto more = TRY(source.next_element());
    if (!more) {
        return std::unexpected(source.error(invalid_length(0, with_elements("tuple struct " + std::string(name), 1))));
    }
    if (auto status = inner(source); !status) {
        return status;
    }
    // Fails if a second element follows, so `[1,2]` is refused after `inner` has read the 1.
    return source.end_array(1);
}

// Finds the member that names the type, then gives that name and the other members to `body`. When
// the name comes first the rest is read directly from the source; otherwise the members are
// buffered until the object ends, because `body` can't start without the name. `name_first` tells
// `body` which of the two happened.
Status read_self_typed(Source& source, std::string_view expected, std::string_view member,
                       FunctionRef<Status(std::string_view name, Source& rest, bool name_first)> body) {
    auto scalar = TRY(source.next());
    if (scalar.kind != JsonKind::Object) {
        return std::unexpected(wrong_type(source, scalar, expected));
    }
    // Taken before entering, while the object is the value just announced; it counts the naming
    // member too.
    const std::optional<std::size_t> total = source.announced_size();
    if (auto status = source.enter(); !status) {
        return status;
    }
    auto read_name = [&](std::string& out) -> Status {
        auto value = TRY(source.next());
        if (value.kind != JsonKind::String) {
            return std::unexpected(wrong_type(source, value, expected));
        }
        // Copied, because further reading can reuse the memory the value came from.
        out.assign(value.string);
        return {};
    };
    std::string_view key;
    auto more = source.next_key(key);
    if (!more) {
        return std::unexpected(std::move(more.error()));
    }
    if (*more && key == member) {
        // The common case: read straight on, nothing buffered.
        std::string name;
        if (auto status = read_name(name); !status) {
            return status;
        }
        RestOfObject rest(source, total);
        if (auto status = body(name, rest, true); !status) {
            // An error from the body may have no position yet; `locate` gives the source the
            // chance to add one while it still stands where reading stopped.
            return std::unexpected(source.locate(std::move(status.error())));
        }
        // Closes the object if the body did not, and fails on members it left unread.
        return rest.finish();
    }
    detail::ContentMap members;
    if (total) {
        // The announced size is only a hint for reserving, capped at 1048576 entries; a larger
        // object still grows the list as it is read.
        members.reserve(std::min<std::size_t>(*total, std::size_t{1} << 20));
    }
    std::optional<std::string> name;
    while (*more) {
        // Only the first occurrence supplies the name. A repeated one is buffered like any other
        // member, so `body` gets to see it.
        if (key == member && !name) {
            name.emplace();
            if (auto status = read_name(*name); !status) {
                return status;
            }
        } else {
            // The key must be copied before its value is read, since `key` may view a buffer that
            // parsing the value overwrites.
            std::string kept(key);
            auto value = TRY(detail::buffer_value(source));
            members.emplace_back(std::move(kept), std::move(value));
        }
        more = source.next_key(key);
        if (!more) {
            return std::unexpected(std::move(more.error()));
        }
    }
    // Reached only after the whole object was read, so a fault in any member is reported before a
    // missing name.
    if (!name) {
        return std::unexpected(source.error(missing_field(member)));
    }
    detail::Content data;
    data.data = std::move(members);
    // `data` is declared outside the call and stays alive until `body` has finished with the
    // source made over it.
    auto rest = detail::content_source(data);
    if (auto status = body(*name, *rest, false); !status) {
        // The buffered members were read earlier, so a position added here is where the source
        // stands after the object, not where the member was.
        return std::unexpected(source.locate(std::move(status.error())));
    }
    return {};
}

}  // namespace quorel_json
