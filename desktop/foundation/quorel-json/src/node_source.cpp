// Sources over values already in memory: a `JsonValue` tree and buffered
// content. They differ in what they say about an array form that is too long.

#include <vector>

#include "content.hpp"
#include "quorel_json/codec.hpp"
#include "tree_source.hpp"

namespace quorel_json::detail {
namespace {

// How NodeSource looks into a JsonValue. The accessors are dereferenced unchecked, so elements,
// members and each scalar case rely on the kind having been tested first.
struct TreeNodes {
    using Node = JsonValue;
    using Member = JsonMember;
    static constexpr SourceKind kind = SourceKind::Tree;

    static JsonKind kind_of(const Node& node) { return node.kind(); }
    static std::span<const Node> elements(const Node& node) { return *node.as_array(); }
    static std::span<const Member> members(const Node& node) { return node.as_object()->members(); }
    static Scalar scalar(const Node& node) {
        Scalar s;
        s.kind = node.kind();
        switch (s.kind) {
            case JsonKind::Bool:
                s.boolean = *node.as_bool();
                break;
            case JsonKind::U64:
                s.u64 = *node.as_u64();
                break;
            case JsonKind::I64:
                s.i64 = *node.as_i64();
                break;
            case JsonKind::F64:
                s.f64 = *node.as_f64();
                break;
            case JsonKind::String:
                s.string = *node.as_string();
                break;
            // Null, arrays and objects hand over just their kind; a container's contents are
            // reached through enter().
            default:
                break;
        }
        return s;
    }
    static std::string too_long(std::size_t length, std::size_t) {
        return invalid_length(length, "fewer elements in array");
    }
};

// The same set of functions for buffered content. kind() is the variant's index, so the
// alternative each case gets is the one held, as long as JsonKind and the variant keep the same
// order.
struct ContentNodes {
    using Node = Content;
    using Member = std::pair<std::string, Content>;
    static constexpr SourceKind kind = SourceKind::Buffered;

    static JsonKind kind_of(const Node& node) { return node.kind(); }
    static std::span<const Node> elements(const Node& node) { return std::get<ContentSeq>(node.data); }
    static std::span<const Member> members(const Node& node) { return std::get<ContentMap>(node.data); }
    static Scalar scalar(const Node& node) {
        Scalar s;
        s.kind = node.kind();
        switch (s.kind) {
            case JsonKind::Bool:
                s.boolean = std::get<bool>(node.data);
                break;
            case JsonKind::U64:
                s.u64 = std::get<std::uint64_t>(node.data);
                break;
            case JsonKind::I64:
                s.i64 = std::get<std::int64_t>(node.data);
                break;
            case JsonKind::F64:
                s.f64 = std::get<double>(node.data);
                break;
            case JsonKind::String:
                s.string = std::get<std::string>(node.data);
                break;
            default:
                break;
        }
        return s;
    }
    static std::string too_long(std::size_t length, std::size_t read) {
        return invalid_length(length, elements_in_sequence(read));
    }
};

// Walks values in memory without copying the tree. current_ is the value waiting to be read, null
// once it is taken; stack_ holds a frame for each open container. next(), enter() and
// next_is_null() dereference current_, so they need a waiting value: the root, or the one
// next_element() or next_key() has just set.
template <typename Nodes>
class NodeSource final : public Source {
    using Node = typename Nodes::Node;
    using Member = typename Nodes::Member;

public:
    explicit NodeSource(const Node& root) : current_(&root) {}

    SourceKind kind() const override { return Nodes::kind; }

    Result<Scalar> next() override {
        const Scalar scalar = Nodes::scalar(*current_);
        // A container stays current after its kind is reported, because enter() still has to open
        // it.
        if (scalar.kind != JsonKind::Array && scalar.kind != JsonKind::Object) {
            current_ = nullptr;
        }
        return scalar;
    }

    Status enter() override {
        Frame frame;
        if (Nodes::kind_of(*current_) == JsonKind::Array) {
            frame.elements = Nodes::elements(*current_);
            frame.size = frame.elements.size();
        } else {
            frame.members = Nodes::members(*current_);
            frame.size = frame.members.size();
        }
        stack_.push_back(frame);
        // From here the children are the values to read, and none is waiting until next_element()
        // or next_key() picks one.
        current_ = nullptr;
        return {};
    }

    Status skip() override {
        // Dropping the pointer passes over the whole subtree, however deep, since the parent's
        // index has already moved on.
        current_ = nullptr;
        return {};
    }

    Result<bool> next_is_null() override {
        // Null is taken at once; any other value stays current for the read that follows.
        if (Nodes::kind_of(*current_) == JsonKind::Null) {
            current_ = nullptr;
            return true;
        }
        return false;
    }

    Result<bool> next_element() override {
        Frame& frame = stack_.back();
        // Running out closes the container here, so end_array() must not follow a false result: it
        // would pop the parent's frame.
        if (frame.index == frame.size) {
            stack_.pop_back();
            return false;
        }
        current_ = &frame.elements[frame.index++];
        return true;
    }

    Result<bool> next_key(std::string_view& name) override {
        Frame& frame = stack_.back();
        if (frame.index == frame.size) {
            stack_.pop_back();
            return false;
        }
        // Members come in stored order, so a name repeated in buffered content is handed out each
        // time it occurs.
        const Member& member = frame.members[frame.index++];
        name = member.first;
        current_ = &member.second;
        return true;
    }

    Status end_array(std::size_t read) override {
        // Copied because the pop destroys the frame, which goes whether or not the length fits.
        // With three elements and two taken, index 2 differs from size 3, and the error is worded
        // from length 3 and the caller's count.
        const Frame frame = stack_.back();
        stack_.pop_back();
        if (frame.index != frame.size) {
            return std::unexpected(Error{Nodes::too_long(frame.size, read)});
        }
        return {};
    }

    Status end_object() override {
        // Unlike end_array(), this accepts members that were not visited.
        stack_.pop_back();
        return {};
    }

    std::optional<std::size_t> announced_size() const override {
        // The size is known just while a container is waiting; after enter() there is no current
        // value and so no answer.
        if (current_ == nullptr) {
            return std::nullopt;
        }
        switch (Nodes::kind_of(*current_)) {
            case JsonKind::Array:
                return Nodes::elements(*current_).size();
            case JsonKind::Object:
                return Nodes::members(*current_).size();
            default:
                return std::nullopt;
        }
    }

    // Values in memory have no text position, so an error is built from its message alone and
    // locate() passes it on unchanged.
    Error error(std::string message) const override { return Error{std::move(message)}; }
    Error locate(Error error) const override { return error; }

private:
    // One of the two spans is filled, depending on the container. size is that span's length and
    // index the next child to hand out, so both kinds share one end test.
    struct Frame {
        std::span<const Node> elements;
        std::span<const Member> members;
        std::size_t index = 0;
        std::size_t size = 0;
    };

    const Node* current_;
    std::vector<Frame> stack_;
};

}  // namespace

// The source keeps a pointer to root, so the tree must outlive it and stay unchanged while it is
// read.
std::unique_ptr<Source> tree_source(const JsonValue& root) {
    return std::make_unique<NodeSource<TreeNodes>>(root);
}

std::unique_ptr<Source> content_source(const Content& root) {
    return std::make_unique<NodeSource<ContentNodes>>(root);
}

}  // namespace quorel_json::detail
