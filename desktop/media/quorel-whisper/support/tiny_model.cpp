/*
 * Writes the model file front to back in one pass: magic, header numbers, mel filters, token
 * texts, then the tensors. Nothing points ahead, so each count must agree with the data that
 * follows it. write_tiny_model drives a Writer, which owns the stream and the random engine, and
 * layer adds the tensors of one transformer block. All tensors draw from that one engine, so
 * reordering them changes their values for a given seed. The stream's state is checked after
 * opening and again after the last flush.
 */
#include "quorel_whisper_testing/tiny_model.hpp"

#include <ggml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace quorel_whisper_testing {

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kVocab = 51864;        // English-only models
constexpr std::int32_t kTextTokens = 50256;   // the rest whisper.cpp names itself
constexpr std::int32_t kAudioCtx = 1500;      // 30 s of mel frames after the stride-2 convolution
constexpr std::int32_t kTextCtx = 64;  // at most 28 tokens a window: runs stay short
// Must divide evenly by kHeads: 64 / 2 gives 32 values a head. Encoder and decoder share this
// width, so layer can serve both.
constexpr std::int32_t kState = 64;
constexpr std::int32_t kHeads = 2;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFftBins = 201;
// The header's type for the matrices; it has to agree with the Type::F16 that the matrix tensors
// are written with.
constexpr std::int32_t kF16 = 1;

// ggml's own type numbers, written unchanged into each tensor's header.
enum class Type : std::int32_t { F32 = 0, F16 = 1 };

class Writer {
public:
    Writer(const std::filesystem::path& path, std::uint64_t seed) : out_(path, std::ios::binary), random_(seed) {}

    bool ok() const { return static_cast<bool>(out_); }

    // The argument's type decides how many bytes go out, in the machine's byte order: four for an
    // int32 or a float, two for a half float. Sizes are therefore cast before they are passed in.
    template <typename T>
    void put(T value) {
        out_.write(reinterpret_cast<const char*>(&value), sizeof value);
    }

    // The length goes first and no terminating null follows: " -" becomes the number 2 and then
    // two bytes.
    void put_text(std::string_view text) {
        put(static_cast<std::uint32_t>(text.size()));
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

    // One tensor: its dimensions in ggml's order (fastest first), then its
    // name and random values around `mean`.
    void tensor(std::string_view name, Type type, std::span<const std::int32_t> dims, float spread, float mean = 0.0f) {
        put(static_cast<std::int32_t>(dims.size()));
        put(static_cast<std::int32_t>(name.size()));
        put(static_cast<std::int32_t>(type));
        // The number of values is the product of the dimensions: {3, 80, 64} gives 15360.
        std::size_t count = 1;
        for (const std::int32_t dim : dims) {
            put(dim);
            count *= static_cast<std::size_t>(dim);
        }
        out_.write(name.data(), static_cast<std::streamsize>(name.size()));
        std::normal_distribution<float> normal(mean, spread);
        for (std::size_t i = 0; i < count; ++i) {
            // A zero spread writes the mean itself and draws nothing from the engine, so layer
            // norm weights are exactly 1 and biases exactly 0.
            const float value = spread == 0.0f ? mean : normal(random_);
            if (type == Type::F16) {
                put(ggml_fp32_to_fp16(value));
            } else {
                put(value);
            }
        }
    }

    void flush() { out_.flush(); }

private:
    std::ofstream out_;
    std::mt19937_64 random_;
};

// Distinct token texts, half of them starting a word: " ", " -" and " '"
// come first because whisper.cpp looks them up when it suppresses blanks and
// non-speech tokens.
std::string token_text(std::int32_t id) {
    switch (id) {
        case 0:
            return " ";
        case 1:
            return " -";
        case 2:
            return " '";
        default:
            break;
    }
    // Even ids get the space, and the letters are the id in base 26, lowest digit first: 27 gives
    // "bb", 28 gives " cb". The highest digit is never zero, so no two ids share a text.
    std::string text = id % 2 == 0 ? " " : "";
    for (std::int32_t rest = id; rest > 0; rest /= 26) {
        text += static_cast<char>('a' + rest % 26);
    }
    return text;
}

// Writes one block under the given prefix. With cross it gets a second attention, the one through
// which the decoder reads the encoder's output. The names must be those whisper.cpp looks up.
void layer(Writer& out, const std::string& prefix, bool cross) {
    const std::int32_t vec[] = {kState};
    const std::int32_t mat[] = {kState, kState};
    // Input width before output width: this matrix takes 64 values to 256, and down takes them
    // back.
    const std::int32_t up[] = {kState, 4 * kState};
    const std::int32_t down[] = {4 * kState, kState};
    const std::int32_t wide[] = {4 * kState};
    const float w = 0.125f;  // about 1/sqrt(kState): activations keep their scale
    auto attention = [&](const std::string& name) {
        out.tensor(prefix + name + "_ln.weight", Type::F32, vec, 0.0f, 1.0f);
        out.tensor(prefix + name + "_ln.bias", Type::F32, vec, 0.0f);
        out.tensor(prefix + name + ".query.weight", Type::F16, mat, w);
        out.tensor(prefix + name + ".query.bias", Type::F32, vec, 0.0f);
        // Whisper's key projection has no bias, so no such tensor is written.
        out.tensor(prefix + name + ".key.weight", Type::F16, mat, w);
        out.tensor(prefix + name + ".value.weight", Type::F16, mat, w);
        out.tensor(prefix + name + ".value.bias", Type::F32, vec, 0.0f);
        out.tensor(prefix + name + ".out.weight", Type::F16, mat, w);
        out.tensor(prefix + name + ".out.bias", Type::F32, vec, 0.0f);
    };
    attention("attn");
    if (cross) {
        attention("cross_attn");
    }
    out.tensor(prefix + "mlp_ln.weight", Type::F32, vec, 0.0f, 1.0f);
    out.tensor(prefix + "mlp_ln.bias", Type::F32, vec, 0.0f);
    out.tensor(prefix + "mlp.0.weight", Type::F16, up, w);
    out.tensor(prefix + "mlp.0.bias", Type::F32, wide, 0.0f);
    // Each output sums 256 inputs here instead of 64, so the spread is 1/sqrt(256) = 0.0625.
    out.tensor(prefix + "mlp.2.weight", Type::F16, down, 0.0625f);
    out.tensor(prefix + "mlp.2.bias", Type::F32, vec, 0.0f);
}

}  // namespace

std::expected<void, std::string> write_tiny_model(const std::filesystem::path& path, std::uint64_t seed) {
    Writer out(path, seed);
    if (!out.ok()) {
        return std::unexpected("Could not create " + path.string() + ": " + std::strerror(errno));
    }
    out.put(kMagic);
    // Read by position: the vocabulary, then context, width, heads and layers of the audio side,
    // the same four of the text side, and last the mel bands and the matrix type.
    for (const std::int32_t value : {kVocab, kAudioCtx, kState, kHeads, std::int32_t{1}, kTextCtx, kState, kHeads,
                                     std::int32_t{1}, kMels, kF16}) {
        out.put(value);
    }
    // Mel filters: each band a flat window over a few neighbouring bins.
    out.put(kMels);
    out.put(kFftBins);
    for (std::int32_t mel = 0; mel < kMels; ++mel) {
        for (std::int32_t bin = 0; bin < kFftBins; ++bin) {
            // The window's lowest bin: band 1 starts at 200 / 80 = 2, band 79 at 197. Starts lie 2
            // or 3 bins apart, so windows of three leave no gap, and the last one ends at bin 199,
            // inside the 201.
            const std::int32_t centre = mel * (kFftBins - 1) / kMels;
            out.put(bin >= centre && bin < centre + 3 ? 1.0f / 3.0f : 0.0f);
        }
    }
    out.put(kTextTokens);
    for (std::int32_t id = 0; id < kTextTokens; ++id) {
        out.put_text(token_text(id));
    }

    const std::int32_t vec[] = {kState};
    // The leading 1 lets a convolution's bias spread over the time axis.
    const std::int32_t bias[] = {1, kState};
    const std::int32_t conv1[] = {3, kMels, kState};
    const std::int32_t conv2[] = {3, kState, kState};
    const std::int32_t audio_pos[] = {kState, kAudioCtx};
    const std::int32_t text_pos[] = {kState, kTextCtx};
    const std::int32_t embedding[] = {kState, kVocab};
    out.tensor("encoder.positional_embedding", Type::F32, audio_pos, 0.1f);
    out.tensor("encoder.conv1.weight", Type::F16, conv1, 0.1f);
    out.tensor("encoder.conv1.bias", Type::F32, bias, 0.0f);
    out.tensor("encoder.conv2.weight", Type::F16, conv2, 0.1f);
    out.tensor("encoder.conv2.bias", Type::F32, bias, 0.0f);
    layer(out, "encoder.blocks.0.", false);
    out.tensor("encoder.ln_post.weight", Type::F32, vec, 0.0f, 1.0f);
    out.tensor("encoder.ln_post.bias", Type::F32, vec, 0.0f);
    out.tensor("decoder.positional_embedding", Type::F32, text_pos, 0.1f);
    // Tied with the output projection: the spread sets how peaked the
    // decoder's choices are.
    out.tensor("decoder.token_embedding.weight", Type::F16, embedding, 1.0f);
    layer(out, "decoder.blocks.0.", true);
    out.tensor("decoder.ln.weight", Type::F32, vec, 0.0f, 1.0f);
    out.tensor("decoder.ln.bias", Type::F32, vec, 0.0f);
    // Pushes the buffered bytes out while a failure can still be reported; in the destructor it
    // would go unnoticed. An earlier failed write shows here too, because the stream keeps its
    // error state.
    out.flush();
    if (!out.ok()) {
        return std::unexpected("Could not write " + path.string());
    }
    return {};
}

}  // namespace quorel_whisper_testing
