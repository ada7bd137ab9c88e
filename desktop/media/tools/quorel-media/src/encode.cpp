// quorel-media encode: drives one encoder from JSON lines. The first line is
// the options; then samples are made and encoded line by line (grey frames,
// blocks of a 440 Hz sine at half scale), and `finish` or `drop` ends the file.

#include <cmath>
#include <iostream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio_block.hpp"
#include "plane_sample.hpp"
#include "quorel_encode/encoder.hpp"
#include "quorel_json/read.hpp"
#include "quorel_store/model.hpp"
#include "subcommands.hpp"

namespace quorel_media_tool {

namespace {

using quorel_json::JsonValue;

// Reads a JSON number as a signed 64-bit value. A null pointer is accepted because `find` results
// are passed in directly, so an absent member gives nothing and callers can add their default with
// `value_or`.
std::optional<std::int64_t> integer(const JsonValue* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    // The bound has to be checked before the cast: 9223372036854775808 is one above INT64_MAX and
    // would otherwise come out negative.
    if (const auto* positive = value->as_u64(); positive != nullptr && *positive <= INT64_MAX) {
        return static_cast<std::int64_t>(*positive);
    }
    if (const auto* negative = value->as_i64()) {
        return *negative;
    }
    return std::nullopt;
}

// Absent, false and non-boolean members all count as false, so {"finish":1} does not finish the
// encoder.
bool flag(const quorel_json::JsonObject& object, std::string_view name) {
    const auto* value = object.find(name);
    return value != nullptr && value->as_bool() != nullptr && *value->as_bool();
}

// On failure the result is empty and `error` holds the text, without the "error " prefix, which
// run_encode adds. Only "path" is required.
std::optional<quorel_encode::EncoderOptions> read_options(const quorel_json::JsonObject& object, std::string& error) {
    quorel_encode::EncoderOptions options;
    const auto* path = object.find("path");
    if (path == nullptr || path->as_string() == nullptr) {
        error = "the options need a \"path\"";
        return std::nullopt;
    }
    options.path = path->as_string()->str();
    // A "container_of" that is not a string is passed over without an error, unlike a bad "path",
    // "audio" or "preferred_encoder".
    if (const auto* named = object.find("container_of"); named != nullptr && named->as_string() != nullptr) {
        options.container_of = named->as_string()->str();
    }
    options.video = flag(object, "video");
    options.fragmented = flag(object, "fragmented");
    options.quality = static_cast<std::uint8_t>(integer(object.find("quality")).value_or(2));
    // Missing and null both leave `options.audio` as it was constructed. Any other value must
    // match one of the two names exactly, so "aac" is refused.
    if (const auto* audio = object.find("audio"); audio != nullptr && !audio->is_null()) {
        const auto* name = audio->as_string();
        if (name != nullptr && name->str() == "Aac") {
            options.audio = quorel_encode::AudioCodec::Aac;
        } else if (name != nullptr && name->str() == "Wav") {
            options.audio = quorel_encode::AudioCodec::Wav;
        } else {
            error = "\"audio\" is \"Aac\", \"Wav\" or null";
            return std::nullopt;
        }
    }
    if (const auto* preferred = object.find("preferred_encoder"); preferred != nullptr && !preferred->is_null()) {
        quorel_store::VideoEncoderKind kind{};
        // The tree is read through the `read_json` that belongs to the store's type, so no list of
        // encoder names is kept here.
        auto read = quorel_json::read_tree(*preferred, [&kind](quorel_json::Source& source) {
            return read_json(source, kind);
        });
        if (!read) {
            error = read.error().to_string();
            return std::nullopt;
        }
        options.preferred_encoder = kind;
    }
    return options;
}

// [V, TS] and the step S: the time of the i-th sample.
std::optional<quorel_time::Time> sample_time(const quorel_json::JsonObject& object, std::int64_t i) {
    const auto* time = object.find("time");
    const auto* pair = time != nullptr ? time->as_array() : nullptr;
    if (pair == nullptr || pair->size() != 2) {
        return std::nullopt;
    }
    const auto value = integer(&(*pair)[0]);
    const auto timescale = integer(&(*pair)[1]);
    const auto step = integer(object.find("step")).value_or(0);
    // The upper bound makes the later cast to 32 bits lossless, and the lower one lets
    // encode_audio divide by the timescale.
    if (!value || !timescale || *timescale <= 0 || *timescale > INT32_MAX) {
        return std::nullopt;
    }
    // The step is counted in ticks of the same timescale. With "time":[0,48000] and "step":1024,
    // sample 3 is at 3072/48000, or 0.064 seconds. Without a step all samples of the line share
    // one time.
    return quorel_time::Time{*value + i * step, static_cast<std::int32_t>(*timescale)};
}

// Matches against the library's own format names. A value that is not a string gives nothing, just
// as an unknown name does.
std::optional<quorel_sample::VideoSampleFormat> format_named(const JsonValue& value) {
    const auto* name = value.as_string();
    for (const auto format : {quorel_sample::VideoSampleFormat::BGRA, quorel_sample::VideoSampleFormat::RGBA,
                              quorel_sample::VideoSampleFormat::NV12}) {
        if (name != nullptr && name->str() == quorel_sample::video_sample_format_name(format)) {
            return format;
        }
    }
    return std::nullopt;
}

// "error " and the failure's text; "file error " for a failure of the
// output file itself.
std::string failure(const quorel_encode::EncodeError& error) {
    return (error.file ? "file error " : "error ") + error.message;
}

// "ok", or the first failure.
std::string encode_video(quorel_encode::Encoder& encoder, const quorel_json::JsonObject& object) {
    // The `find` result is dereferenced unchecked, so this may only be called for a line that has
    // a "video" member; run_encode tests for it first. A member that is not an array becomes null
    // and is refused below.
    const auto* video = object.find("video")->as_array();
    const auto count = integer(object.find("count")).value_or(1);
    // The null and size tests must come before the indexing. Once this passes, the dereferences
    // below hold, and checking sample 0 is enough for the whole line, because later samples differ
    // only in the computed value, not in what can be missing.
    if (video == nullptr || video->size() != 3 || !integer(&(*video)[0]) || !integer(&(*video)[1]) ||
        !format_named((*video)[2]) || !sample_time(object, 0)) {
        return "error a video line is {\"video\":[W,H,FORMAT],\"time\":[V,TS],\"count\":N,\"step\":S}";
    }
    const auto format = *format_named((*video)[2]);
    // NV12 takes one value each for luma and the two chroma parts, where 128 is neutral chroma.
    // The four-byte formats end in alpha, so 255 keeps the frame opaque.
    const auto grey = format == quorel_sample::VideoSampleFormat::NV12 ? std::vector<std::uint8_t>{128, 128, 128}
                                                                        : std::vector<std::uint8_t>{128, 128, 128, 255};
    // The pixels are made once and shared. Each pass of the loop only wraps this frame with its
    // own time.
    const auto frame = std::make_shared<const quorel_window::tool::PlaneSample>(quorel_window::tool::filled_sample(
        format, static_cast<std::uint32_t>(*integer(&(*video)[0])), static_cast<std::uint32_t>(*integer(&(*video)[1])),
        grey));
    // A count of zero or less encodes nothing and still answers "ok". The first failure ends the
    // line, with the samples before it already given to the encoder.
    for (std::int64_t i = 0; i < count; ++i) {
        auto encoded = encoder.encode_video(quorel_sample::video::RetimedVideoSample::create(frame, *sample_time(object, i)));
        if (!encoded) {
            return failure(encoded.error());
        }
    }
    return "ok";
}

// The audio counterpart of encode_video, with the same precondition on its member and the same
// answers.
std::string encode_audio(quorel_encode::Encoder& encoder, const quorel_json::JsonObject& object) {
    const auto* audio = object.find("audio")->as_array();
    const auto frames = integer(object.find("frames")).value_or(0);
    const auto count = integer(object.find("count")).value_or(1);
    // Negative frame counts are refused here because the count is cast to an unsigned size below.
    // A missing "frames" counts as 0.
    if (audio == nullptr || audio->size() != 2 || !integer(&(*audio)[0]) || !integer(&(*audio)[1]) || frames < 0 ||
        !sample_time(object, 0)) {
        return "error an audio line is {\"audio\":[RATE,CHANNELS],\"time\":[V,TS],\"frames\":F,\"count\":N,\"step\":S}";
    }
    const auto rate = static_cast<std::uint32_t>(*integer(&(*audio)[0]));
    const auto channels = static_cast<std::uint32_t>(*integer(&(*audio)[1]));
    const auto layout = channels == 1   ? quorel_sample::AudioSampleChannelLayout::mono()
                        : channels == 2 ? quorel_sample::AudioSampleChannelLayout::stereo()
                                        : quorel_sample::AudioSampleChannelLayout::custom(channels);
    for (std::int64_t i = 0; i < count; ++i) {
        const quorel_time::Time time = *sample_time(object, i);
        // The phase comes from the block's time and not from a running counter. At 48000 Hz with
        // 480 frames, "time":[0,48000] and "step":480, block 1 starts at 0.01 seconds, just where
        // block 0 stopped, so the sine runs on unbroken. Any other step leaves a gap or overlap in
        // the wave.
        const double start = static_cast<double>(time.value) / time.timescale;
        std::vector<float> values(static_cast<std::size_t>(frames) * channels);
        for (std::size_t frame = 0; frame < static_cast<std::size_t>(frames); ++frame) {
            const double t = start + static_cast<double>(frame) / rate;
            // At 48000 Hz one period is about 109 frames, so from time 0 the value is 0 at frame 0
            // and close to 0.5 at frame 27.
            const auto value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                // Channels are interleaved and carry the same value: in stereo, frame 3 fills
                // entries 6 and 7.
                values[frame * channels + channel] = value;
            }
        }
        auto encoded = encoder.encode_audio(std::make_shared<const BlockAudioSample>(
            layout, rate, static_cast<std::uint64_t>(frames), time, std::move(values)));
        if (!encoded) {
            return failure(encoded.error());
        }
    }
    return "ok";
}

}  // namespace

// Answers each request with one line on standard output. Refused arguments give the usage status
// and failed options give 1; later errors are only answered, and the loop goes on.
int run_encode(Args args) {
    if (!args.empty()) {
        return kUsageStatus;
    }
    std::unique_ptr<quorel_encode::Encoder> encoder;
    // Kept apart from `encoder`, which is null both before the options and after the end. Without
    // it, a line after `finish` would be taken for new options.
    bool has_options = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank lines get no answer; the carriage return is included so that CRLF input works too.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        auto tree = quorel_json::parse_text(line);
        // Null covers both text that does not parse and valid JSON that is not an object; the
        // branch below tells them apart through `tree`. Neither ends the run, and before the
        // options the next line is still read as the options.
        const auto* object = tree ? tree->as_object() : nullptr;
        std::string answer;
        if (object == nullptr) {
            answer = "error " + (tree ? std::string("a line is a JSON object") : tree.error().to_string());
        } else if (!has_options) {
            std::string error;
            auto options = read_options(*object, error);
            if (!options) {
                std::cout << "error " << error << std::endl;
                return 1;
            }
            auto created = quorel_encode::create_encoder(std::move(*options));
            if (!created) {
                std::cout << failure(created.error()) << std::endl;
                return 1;
            }
            encoder = std::move(*created);
            has_options = true;
            // Skips the answer at the bottom of the loop, so accepted options print nothing.
            continue;
        } else if (!encoder) {
            answer = "error the encoder has ended";
        } else if (object->find("video") != nullptr) {
            // A line with several of these members is handled by the first match, so "video" wins
            // over "audio", and both win over "finish".
            answer = encode_video(*encoder, *object);
        } else if (object->find("audio") != nullptr) {
            answer = encode_audio(*encoder, *object);
        } else if (flag(*object, "finish")) {
            auto finished = encoder->finish();
            // Done whether or not finishing succeeded, so a failed `finish` cannot be sent again.
            encoder.reset();
            answer = finished ? "finished" : failure(finished.error());
        } else if (flag(*object, "drop")) {
            encoder.reset();
            answer = "dropped";
        } else {
            answer = "error unknown line";
        }
        // Flushed on each line, so a process that waits for one answer before sending the next
        // request does not stall.
        std::cout << answer << std::endl;
    }
    // The end of input is not a `finish`: an encoder still open here is just destroyed, and the
    // status is 0 whatever was answered.
    return 0;
}

}  // namespace quorel_media_tool
