#include "written_segment_kind.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorel_json/write.hpp"

namespace quorel_store_persistence::project {

using namespace quorel_store;

namespace {

// Each step takes one piece of the written form or fails, leaving the
// cursor anywhere: a failed text is read again from its start elsewhere.
class Cursor {
public:
    explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return p_ == end_; }

    // Of a size known where it is called, so that the comparison compiles to
    // a few loads there.
    template <std::size_t N>
    [[gnu::always_inline]] bool literal(const char (&expected)[N]) {
        constexpr std::size_t size = N - 1;
        if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, expected, size) != 0) {
            return false;
        }
        p_ += size;
        return true;
    }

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
    std::optional<std::string_view> plain_string() {
        if (!literal("\"")) {
            return std::nullopt;
        }
        const char* start = p_;
        const char* close = plain_ascii_until_quote(start, end_);
        if (close == nullptr) {
            return std::nullopt;
        }
        p_ = close + 1;
        return std::string_view(start, static_cast<std::size_t>(close - start));
    }

    bool string(std::string& out) {
        const auto text = plain_string();
        if (!text) {
            return false;
        }
        // Appended to the emptied string rather than assigned: assignment's
        // general path allows for bytes inside the string itself, which these
        // never are.
        out.clear();
        out.append(*text);
        return true;
    }

    // An id likewise, held in place where it fits.
    bool string(Id& out) {
        const auto text = plain_string();
        if (!text) {
            return false;
        }
        out = *text;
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
    // range both readings round the decimal value correctly. The digits are
    // gathered as they are checked: a number without an exponent of at most
    // 15 digits, at most 22 of them after the point, is those digits over a
    // power of ten, both exact doubles, so the one division rounds correctly,
    // as `from_chars`, which reads any other, does.
    bool number(double& out) {
        const char* start = p_;
        const bool negative = p_ < end_ && *p_ == '-';
        if (negative) {
            ++p_;
        }
        std::uint64_t digits = 0;
        int count = 0;
        if (p_ < end_ && *p_ == '0') {
            ++p_;
            count = 1;
        } else if (!gather_digits(digits, count)) {
            return false;
        }
        int after_point = -1;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            const int before = count;
            if (!gather_digits(digits, count)) {
                return false;
            }
            after_point = count - before;
        }
        bool exponent = false;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            exponent = true;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            std::uint64_t ignored = 0;
            int exponent_digits = 0;
            if (!gather_digits(ignored, exponent_digits)) {
                return false;
            }
        }
        if (after_point < 0 && !exponent) {
            return false;
        }
        constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if (!exponent && count <= 15 && after_point <= 22) {
            const double value = static_cast<double>(digits) / kPowers[after_point];
            out = negative ? -value : value;
            return true;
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

    // A unit variant's object, `{"kind":"<name>"}`, as the value its name
    // stands for in `names`.
    template <typename Enum, std::size_t N>
    bool optional_unit(const std::array<std::pair<std::string_view, Enum>, N>& names, std::optional<Enum>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        if (!literal(R"({"kind":")")) {
            return false;
        }
        for (const auto& [name, value] : names) {
            if (literal(name)) {
                out = value;
                return literal(R"("})");
            }
        }
        return false;
    }

private:
    // The closing quote of a string starting at `from`, in one pass that
    // also finds the first control character, backslash or byte past ASCII
    // before it, which end the scan with null; eight bytes at a time, with
    // the usual tests for a byte below a bound or equal to one in a word.
    // A borrow of those tests only marks bytes after the first one that
    // passes them, so the lowest mark (the first byte in memory on this
    // little-endian target) is the byte that stops the scan.
    static const char* plain_ascii_until_quote(const char* from, const char* to) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
        for (; to - from >= 8; from += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, from, sizeof word);
            const std::uint64_t below_space = word - kOnes * 0x20;
            const std::uint64_t backslash = (word ^ (kOnes * '\\')) - kOnes;
            const std::uint64_t quote = (word ^ (kOnes * '"')) - kOnes;
            const std::uint64_t stops = (below_space | backslash | quote | word) & kHighBits;
            if (stops != 0) {
                from += std::countr_zero(stops) / 8;
                return *from == '"' ? from : nullptr;
            }
        }
        for (; from < to; ++from) {
            const auto byte = static_cast<unsigned char>(*from);
            if (byte == '"') {
                return from;
            }
            if (byte < 0x20 || byte >= 0x80 || byte == '\\') {
                return nullptr;
            }
        }
        return nullptr;
    }

    // One or more digits, added to `digits` (which wraps past 19 of them,
    // when `count` has already ruled it out).
    bool gather_digits(std::uint64_t& digits, int& count) {
        const char* first = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            digits = digits * 10 + static_cast<std::uint64_t>(*p_ - '0');
            ++p_;
        }
        count += static_cast<int>(p_ - first);
        return p_ != first;
    }

    const char* p_;
    const char* end_;
};

// The persisted names of the store's values.
constexpr std::array<std::pair<std::string_view, VideoContentKind>, 2> kVideoContentNames{
    {{"Camera", VideoContentKind::Camera}, {"Screen", VideoContentKind::Screen}}};
constexpr std::array<std::pair<std::string_view, AudioContentKind>, 1> kAudioContentNames{
    {{"Microphone", AudioContentKind::Microphone}}};
constexpr std::array<std::pair<std::string_view, NoiseCancellingMode>, 3> kModeNames{
    {{"Auto", NoiseCancellingMode::Auto}, {"Speed", NoiseCancellingMode::Speed},
     {"Quality", NoiseCancellingMode::Quality}}};

// The members every clip begins with, after the tag.
template <typename Clip>
bool clip_start(Cursor& text, Clip& clip) {
    return text.literal(R"(,"scene_id":)") && text.string(clip.scene_id) && text.literal(R"(,"take_id":)") &&
           text.string(clip.take_id) && text.literal(R"(,"clip_id":)") && text.string(clip.clip_id) &&
           text.literal(R"(,"clip_start":)") && text.number(clip.clip_start);
}

// The store's values by their persisted names, as the general writer puts them.
template <typename Enum, std::size_t N>
void write_unit(std::string& out, const std::array<std::pair<std::string_view, Enum>, N>& names,
                const std::optional<Enum>& value) {
    if (!value.has_value()) {
        out += "null";
        return;
    }
    for (const auto& [name, named] : names) {
        if (named == *value) {
            out += R"({"kind":")";
            out += name;
            out += R"("})";
            return;
        }
    }
}

void write_optional_string(std::string& out, const std::optional<std::string>& value) {
    if (value.has_value()) {
        quorel_json::write_string(out, *value);
    } else {
        out += "null";
    }
}

void write_optional_number(std::string& out, const std::optional<double>& value) {
    if (value.has_value()) {
        quorel_json::write_f64(out, *value);
    } else {
        out += "null";
    }
}

template <typename Clip>
void write_clip_start(std::string& out, std::string_view tag, const Clip& clip) {
    out += tag;
    out += R"(,"scene_id":)";
    quorel_json::write_string(out, clip.scene_id);
    out += R"(,"take_id":)";
    quorel_json::write_string(out, clip.take_id);
    out += R"(,"clip_id":)";
    quorel_json::write_string(out, clip.clip_id);
    out += R"(,"clip_start":)";
    quorel_json::write_f64(out, clip.clip_start);
}

}  // namespace

std::optional<std::string> write_clip_segment_kind(const SceneTimelineSegmentKind& value) {
    using S = SceneTimelineSegmentKind;
    std::string out;
    if (const auto* clip = value.get_if<S::VideoClip>()) {
        if (!std::isfinite(clip->clip_start)) {
            return std::nullopt;
        }
        out.reserve(160);
        write_clip_start(out, R"({"kind":"VideoClip")", *clip);
        out += R"(,"collapse_group_id":)";
        write_optional_string(out, clip->collapse_group_id);
        out += R"(,"content_kind":)";
        write_unit(out, kVideoContentNames, clip->content_kind);
        out += '}';
        return out;
    }
    if (const auto* clip = value.get_if<S::AudioClip>()) {
        if (!std::isfinite(clip->clip_start)) {
            return std::nullopt;
        }
        out.reserve(256);
        write_clip_start(out, R"({"kind":"AudioClip")", *clip);
        out += R"(,"volume_filter":)";
        write_optional_number(out, clip->volume_filter);
        out += R"(,"noise_cancelling_filter":)";
        write_optional_number(out, clip->noise_cancelling_filter);
        out += R"(,"noise_cancelling_mode":)";
        write_unit(out, kModeNames, clip->noise_cancelling_mode);
        out += R"(,"collapse_group_id":)";
        write_optional_string(out, clip->collapse_group_id);
        out += R"(,"content_kind":)";
        write_unit(out, kAudioContentNames, clip->content_kind);
        out += '}';
        return out;
    }
    return std::nullopt;
}

bool read_written_segment_kind(std::string_view text, SceneTimelineSegmentKind& out) {
    using S = SceneTimelineSegmentKind;
    Cursor cursor(text);
    // Read over the alternative `out` holds when it is the text's (a new
    // segment's kind holds a video clip), without a value moved into place;
    // every member is assigned when the text is taken.
    if (cursor.literal(R"({"kind":"VideoClip")")) {
        if (!out.holds<S::VideoClip>()) {
            out.emplace(S::VideoClip{});
        }
        S::VideoClip& clip = *out.get_if<S::VideoClip>();
        return clip_start(cursor, clip) && cursor.literal(R"(,"collapse_group_id":)") &&
               cursor.optional_string(clip.collapse_group_id) && cursor.literal(R"(,"content_kind":)") &&
               cursor.optional_unit(kVideoContentNames, clip.content_kind) && cursor.literal("}") && cursor.at_end();
    }
    if (cursor.literal(R"({"kind":"AudioClip")")) {
        if (!out.holds<S::AudioClip>()) {
            out.emplace(S::AudioClip{});
        }
        S::AudioClip& clip = *out.get_if<S::AudioClip>();
        return clip_start(cursor, clip) && cursor.literal(R"(,"volume_filter":)") &&
               cursor.optional_number(clip.volume_filter) && cursor.literal(R"(,"noise_cancelling_filter":)") &&
               cursor.optional_number(clip.noise_cancelling_filter) &&
               cursor.literal(R"(,"noise_cancelling_mode":)") &&
               cursor.optional_unit(kModeNames, clip.noise_cancelling_mode) &&
               cursor.literal(R"(,"collapse_group_id":)") && cursor.optional_string(clip.collapse_group_id) &&
               cursor.literal(R"(,"content_kind":)") && cursor.optional_unit(kAudioContentNames, clip.content_kind) &&
               cursor.literal("}") && cursor.at_end();
    }
    return false;
}

}  // namespace quorel_store_persistence::project
