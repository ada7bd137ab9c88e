#pragma once

// What can go wrong in the whisper.cpp binding, with the texts the rest of the
// program shows for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorel_whisper {

enum class WhisperErrorKind : std::uint8_t {
    InitError,
    SpectrogramNotInitialized,
    EncodeNotComplete,
    DecodeNotComplete,
    UnableToCalculateSpectrogram,
    UnableToCalculateEvaluation,
    FailedToEncode,
    FailedToDecode,
    InvalidMelBands,
    InvalidThreadCount,
    InvalidUtf8,
    NullByteInString,
    NullPointer,
    GenericError,
    InvalidText,
    FailedToCreateState,
    NoSamples,
    InputOutputLengthMismatch,
    HalfSampleMissing,
};

// One error; only the fields of its kind are meaningful.
struct WhisperError {
    WhisperErrorKind kind = WhisperErrorKind::GenericError;
    int code = 0;                           // GenericError
    std::size_t valid_up_to = 0;            // InvalidUtf8
    std::optional<std::size_t> error_len;   // InvalidUtf8: absent when the text ends mid-sequence
    std::size_t index = 0;                  // NullByteInString
    std::size_t input_len = 0;              // InputOutputLengthMismatch
    std::size_t output_len = 0;             // InputOutputLengthMismatch
    std::size_t size = 0;                   // HalfSampleMissing

    static WhisperError of(WhisperErrorKind kind) { return WhisperError{.kind = kind}; }
    static WhisperError generic(int code) { return WhisperError{.kind = WhisperErrorKind::GenericError, .code = code}; }

    // The text shown to users and written to the log.
    std::string message() const;
    // The kind's name and its fields, e.g. "GenericError(-6)".
    std::string debug() const;

    friend bool operator==(const WhisperError&, const WhisperError&) = default;
};

// The error of whisper_full_with_state's return code, or none for 0.
std::optional<WhisperError> error_from_full_code(int code);

}  // namespace quorel_whisper
