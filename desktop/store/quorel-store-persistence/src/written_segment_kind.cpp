#include "written_segment_kind.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

namespace quorel_store_persistence::project {

using namespace quorel_store;

namespace {

// Each step takes one piece of the written form or fails, leaving the
// cursor anywhere: a failed text is read again from its start elsewhere.
class Cursor {
public:
    explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return p_ == end_; }

    bool literal(std::string_view expected) {
        if (static_cast<std::size_t>(end_ - p_) < expected.size() ||
            std::memcmp(p_, expected.data(), expected.size()) != 0) {
            return false;
        }
        p_ += expected.size();
        return true;
    }

    bool null() { return literal("null"); }

    // A string without escapes, control characters or bytes past ASCII,
    // whose validity as UTF-8 would need the general reader's checks.
    bool string(std::string& out) {
        if (!literal("\"")) {
            return false;
        }
        const char* start = p_;
        while (p_ < end_ && *p_ != '"') {
            const auto byte = static_cast<unsigned char>(*p_);
            if (byte < 0x20 || byte >= 0x80 || byte == '\\') {
                return false;
            }
            ++p_;
        }
        if (p_ == end_) {
            return false;
        }
        out.assign(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    bool optional_string(std::optional<std::string>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        return string(out.emplace());
    }

    // JSON's number grammar with a fraction or an exponent: the general
    // reader takes an integer through its integer path, and a value out of a
    // double's range through its own rules, so both are left to it. Within
    // range both readings round the decimal value correctly.
    bool number(double& out) {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') {
            ++p_;
        }
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            is_float = true;
            if (!digits()) {
                return false;
            }
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            is_float = true;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            if (!digits()) {
                return false;
            }
        }
        if (!is_float) {
            return false;
        }
        const auto [end, error] = std::from_chars(start, p_, out);
        return error == std::errc() && end == p_;
    }

    bool optional_number(std::optional<double>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        return number(out.emplace());
    }

    // A unit variant's object, `{"kind":"<name>"}`: the position of its name.
    template <std::size_t N>
    bool unit(const std::array<std::string_view, N>& names, std::size_t& index) {
        if (!literal(R"({"kind":")")) {
            return false;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = i;
                return literal(R"("})");
            }
        }
        return false;
    }

    template <typename Enum, std::size_t N>
    bool optional_unit(const std::array<std::string_view, N>& names, std::optional<Enum>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        std::size_t index = 0;
        if (!unit(names, index)) {
            return false;
        }
        out = static_cast<Enum>(index);
        return true;
    }

private:
    // One or more digits.
    bool digits() {
        if (p_ == end_ || *p_ < '0' || *p_ > '9') {
            return false;
        }
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
        }
        return true;
    }

    const char* p_;
    const char* end_;
};

// The names in the order of each enumeration's values.
constexpr std::array<std::string_view, 2> kVideoContentNames{"Camera", "Screen"};
constexpr std::array<std::string_view, 1> kAudioContentNames{"Microphone"};
constexpr std::array<std::string_view, 3> kModeNames{"Auto", "Speed", "Quality"};

// The members every clip begins with, after the tag.
template <typename Clip>
bool clip_start(Cursor& text, Clip& clip) {
    return text.literal(R"(,"scene_id":)") && text.string(clip.scene_id) && text.literal(R"(,"take_id":)") &&
           text.string(clip.take_id) && text.literal(R"(,"clip_id":)") && text.string(clip.clip_id) &&
           text.literal(R"(,"clip_start":)") && text.number(clip.clip_start);
}

}  // namespace

std::optional<PersistedSceneTimelineSegmentKind> read_written_segment_kind(std::string_view text) {
    using P = PersistedSceneTimelineSegmentKind;
    Cursor cursor(text);
    if (cursor.literal(R"({"kind":"VideoClip")")) {
        P::VideoClip clip;
        if (clip_start(cursor, clip) && cursor.literal(R"(,"collapse_group_id":)") &&
            cursor.optional_string(clip.collapse_group_id) && cursor.literal(R"(,"content_kind":)") &&
            cursor.optional_unit(kVideoContentNames, clip.content_kind) && cursor.literal("}") &&
            cursor.at_end()) {
            return P{std::move(clip)};
        }
        return std::nullopt;
    }
    if (cursor.literal(R"({"kind":"AudioClip")")) {
        P::AudioClip clip;
        if (clip_start(cursor, clip) && cursor.literal(R"(,"volume_filter":)") &&
            cursor.optional_number(clip.volume_filter) && cursor.literal(R"(,"noise_cancelling_filter":)") &&
            cursor.optional_number(clip.noise_cancelling_filter) &&
            cursor.literal(R"(,"noise_cancelling_mode":)") &&
            cursor.optional_unit(kModeNames, clip.noise_cancelling_mode) &&
            cursor.literal(R"(,"collapse_group_id":)") && cursor.optional_string(clip.collapse_group_id) &&
            cursor.literal(R"(,"content_kind":)") && cursor.optional_unit(kAudioContentNames, clip.content_kind) &&
            cursor.literal("}") && cursor.at_end()) {
            return P{std::move(clip)};
        }
    }
    return std::nullopt;
}

}  // namespace quorel_store_persistence::project
