/*
 * Turns error values into text and whisper.cpp's return codes into error values. One table holds a
 * name and a fixed message for each kind; message() and debug() fall back on it and format the
 * kinds that carry fields themselves. The table is indexed by the enum's numeric value, so the two
 * have to change together.
 */
#include "quorel_whisper/error.hpp"

#include <fmt/format.h>

namespace quorel_whisper {

namespace {

struct KindText {
    std::string_view name;
    std::string_view text;  // the whole message of a kind without fields
};

// Rows stand in the order of WhisperErrorKind, because kind_text uses the enum value as the index:
// GenericError has the value 13 and must stay the fourteenth row. An empty text marks a kind whose
// message is formatted in message().
constexpr KindText kKinds[] = {
    {"InitError", "Failed to create a new whisper context."},
    {"SpectrogramNotInitialized", "User didn't initialize spectrogram."},
    {"EncodeNotComplete", "Encode was not called."},
    {"DecodeNotComplete", "Decode was not called."},
    {"UnableToCalculateSpectrogram", "Failed to calculate the spectrogram for some reason."},
    {"UnableToCalculateEvaluation", "Failed to evaluate model."},
    {"FailedToEncode", "Failed to run the encoder."},
    {"FailedToDecode", "Failed to run the decoder."},
    {"InvalidMelBands", "Invalid number of mel bands."},
    {"InvalidThreadCount", "Invalid thread count."},
    {"InvalidUtf8", ""},
    {"NullByteInString", ""},
    {"NullPointer", "Whisper returned a null pointer."},
    {"GenericError", ""},
    {"InvalidText", "Whisper failed to convert the provided text into tokens."},
    {"FailedToCreateState", "Creating a state pointer failed."},
    {"NoSamples", "Input sample buffer was empty."},
    {"InputOutputLengthMismatch", ""},
    {"HalfSampleMissing", ""},
};

const KindText& kind_text(WhisperErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string WhisperError::message() const {
    switch (kind) {
        case WhisperErrorKind::InvalidUtf8:
            if (error_len) {
                return fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.",
                                   valid_up_to, *error_len);
            }
            return fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}.", valid_up_to);
        case WhisperErrorKind::NullByteInString:
            return fmt::format("A null byte was detected in a user-provided string. Index: {}", index);
        case WhisperErrorKind::GenericError:
            return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
        case WhisperErrorKind::InputOutputLengthMismatch:
            return fmt::format("Input and output slices were not the same length. Input: {}, Output: {}", input_len,
                               output_len);
        case WhisperErrorKind::HalfSampleMissing:
            // A size of 7 reads as "got 7, expected 8".
            return fmt::format("Input slice was not an even number of samples, got {}, expected {}", size, size + 1);
        // The remaining kinds have no fields, so the table's text is the whole message. A kind
        // with an empty text needs its own case above, or its message would be empty.
        default:
            return std::string(kind_text(kind).text);
    }
}

std::string WhisperError::debug() const {
    const std::string_view name = kind_text(kind).name;
    switch (kind) {
        case WhisperErrorKind::InvalidUtf8:
            // Doubled braces print as single ones: a bad sequence of one byte at index 2 gives
            // "InvalidUtf8 { error_len: Some(1), valid_up_to: 2 }".
            return fmt::format("{} {{ error_len: {}, valid_up_to: {} }}", name,
                               error_len ? fmt::format("Some({})", *error_len) : std::string("None"), valid_up_to);
        case WhisperErrorKind::NullByteInString:
            return fmt::format("{} {{ idx: {} }}", name, index);
        case WhisperErrorKind::GenericError:
            return fmt::format("{}({})", name, code);
        case WhisperErrorKind::InputOutputLengthMismatch:
            return fmt::format("{} {{ input_len: {}, output_len: {} }}", name, input_len, output_len);
        case WhisperErrorKind::HalfSampleMissing:
            return fmt::format("{}({})", name, size);
        default:
            return std::string(name);
    }
}

// Only -1, 7 and 8 have a kind of their own. Another nonzero code is kept as a number, so -6 comes
// back as a GenericError that debug() prints as "GenericError(-6)".
std::optional<WhisperError> error_from_full_code(int code) {
    switch (code) {
        case 0:
            return std::nullopt;
        case -1:
            return WhisperError::of(WhisperErrorKind::UnableToCalculateSpectrogram);
        case 7:
            return WhisperError::of(WhisperErrorKind::FailedToEncode);
        case 8:
            return WhisperError::of(WhisperErrorKind::FailedToDecode);
        default:
            return WhisperError::generic(code);
    }
}

}  // namespace quorel_whisper
