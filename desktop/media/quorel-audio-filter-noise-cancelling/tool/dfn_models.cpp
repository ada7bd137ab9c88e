/*
 * Builds three small ONNX networks and a matching config.ini, then packs them into a
 * gzip-compressed tar archive in memory. make_dfn_models lays the caller's config over the
 * defaults, takes the layer sizes from it, and runs encoder, erb_decoder and df_decoder, which
 * describe their layers through Net and return serialized models. The same Sizes go to all three,
 * so that the encoder's outputs fit the decoders' inputs. dfn_archive_bytes then takes the
 * finished models. Failures the code detects come back as text in std::expected.
 */
#include "dfn_models.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace quorel_nc {

namespace {

struct ConfigKey {
    std::string_view section;
    std::string_view key;
    std::string_view value;
};

// The order of the rows is the order in config.ini, and rows of one section must stay together,
// because a header is written whenever the section changes. Keys must be unique across sections,
// as overrides and lookups go by the key alone. A key added here also becomes an option of
// gen-dfn-archive.
constexpr std::array kConfigKeys{
    ConfigKey{"df", "sr", "48000"},           ConfigKey{"df", "hop_size", "480"},
    ConfigKey{"df", "fft_size", "960"},       ConfigKey{"df", "min_nb_erb_freqs", "2"},
    ConfigKey{"df", "nb_erb", "32"},          ConfigKey{"df", "nb_df", "96"},
    ConfigKey{"df", "df_order", "5"},         ConfigKey{"df", "df_lookahead", "2"},
    ConfigKey{"df", "norm_tau", "1"},         ConfigKey{"df", "norm_alpha", ""},
    ConfigKey{"deepfilternet", "conv_lookahead", "2"}, ConfigKey{"deepfilternet", "conv_ch", "16"},
    ConfigKey{"train", "model", "deepfilternet3"},
};

using Shape = std::vector<std::int64_t>;

// The type held by the variant decides the ONNX attribute type that op writes: INT, INTS or
// STRING.
struct Attr {
    std::string name;
    std::variant<std::int64_t, std::vector<std::int64_t>, std::string> value;
};

// One network under construction; tensor names come from the node count.
class Net {
public:
    Net(unsigned seed, std::string name) : rng_(seed) {
        model_.set_ir_version(8);
        auto* opset = model_.add_opset_import();
        opset->set_domain("");
        // The operator set fixes the form of the nodes below: at 14, Pad takes its pads and
        // Squeeze and Unsqueeze take their axes as input tensors, not as attributes. Another
        // version may need other node forms.
        opset->set_version(14);
        model_.set_producer_name("quorel-nc");
        model_.mutable_graph()->set_name(std::move(name));
    }

    // An input with axis 0 "batch" (the channels) and S where `shape` says -1.
    std::string input(const std::string& name, const Shape& shape) {
        auto* value = graph().add_input();
        value->set_name(name);
        auto* tensor = value->mutable_type()->mutable_tensor_type();
        tensor->set_elem_type(onnx::TensorProto::FLOAT);
        for (std::size_t i = 0; i < shape.size(); ++i) {
            auto* dim = tensor->mutable_shape()->add_dim();
            // The size given for axis 0 is not read, so callers pass 0 there.
            if (i == 0) {
                dim->set_dim_param("batch");
            } else if (shape[i] < 0) {
                dim->set_dim_param("S");
            } else {
                dim->set_dim_value(shape[i]);
            }
        }
        return name;
    }

    // An output of `rank` axes of sizes left to shape inference.
    void output(const std::string& tensor, const std::string& name, int rank) {
        // An Identity node gives the tensor its public name, while the layers inside go on using
        // the generated one.
        op("Identity", {tensor}, {}, name);
        auto* value = graph().add_output();
        value->set_name(name);
        auto* type = value->mutable_type()->mutable_tensor_type();
        type->set_elem_type(onnx::TensorProto::FLOAT);
        for (int i = 0; i < rank; ++i) {
            // A dimension with neither value nor name states the rank and leaves the size open.
            type->mutable_shape()->add_dim();
        }
    }

    // The number of values must equal the product of the shape; this is not checked here.
    std::string floats(const Shape& shape, const std::vector<float>& values) {
        auto* tensor = graph().add_initializer();
        tensor->set_name(fresh());
        tensor->set_data_type(onnx::TensorProto::FLOAT);
        for (const auto size : shape) {
            tensor->add_dims(size);
        }
        for (const auto value : values) {
            tensor->add_float_data(value);
        }
        return tensor->name();
    }

    // Makes a one-dimensional tensor, the form in which ONNX takes shapes, pads and axes.
    std::string ints(const std::vector<std::int64_t>& values) {
        auto* tensor = graph().add_initializer();
        tensor->set_name(fresh());
        tensor->set_data_type(onnx::TensorProto::INT64);
        tensor->add_dims(static_cast<std::int64_t>(values.size()));
        for (const auto value : values) {
            tensor->add_int64_data(value);
        }
        return tensor->name();
    }

    // Uniform in ±1/√fan_in.
    std::string weight(const Shape& shape, std::int64_t fan_in) {
        // Draws from the one generator of this network, so the values depend on the order of the
        // calls: adding, removing or moving a weight changes the ones drawn after it for the same
        // seed. A fan_in of 9 gives values between -1/3 and 1/3.
        std::int64_t count = 1;
        for (const auto size : shape) {
            count *= size;
        }
        const float bound = 1.0f / std::sqrt(static_cast<float>(fan_in));
        std::uniform_real_distribution<float> uniform(-bound, bound);
        std::vector<float> values(static_cast<std::size_t>(count));
        for (auto& value : values) {
            value = uniform(rng_);
        }
        return floats(shape, values);
    }

    // Appends one node and returns the name of its output, which later calls take as input. As a
    // name has to exist before it can be passed on, the nodes land in the graph in topological
    // order, which ONNX requires. The node is added before node_size is read, so numbering starts
    // at 1, as in "Pad_1".
    std::string op(const std::string& type, const std::vector<std::string>& inputs, const std::vector<Attr>& attrs = {},
                   std::string output = {}) {
        auto* node = graph().add_node();
        node->set_op_type(type);
        node->set_name(fmt::format("{}_{}", type, graph().node_size()));
        for (const auto& input : inputs) {
            node->add_input(input);
        }
        if (output.empty()) {
            output = fresh();
        }
        node->add_output(output);
        for (const auto& attr : attrs) {
            auto* proto = node->add_attribute();
            proto->set_name(attr.name);
            if (const auto* i = std::get_if<std::int64_t>(&attr.value)) {
                proto->set_type(onnx::AttributeProto::INT);
                proto->set_i(*i);
            } else if (const auto* list = std::get_if<std::vector<std::int64_t>>(&attr.value)) {
                proto->set_type(onnx::AttributeProto::INTS);
                for (const auto value : *list) {
                    proto->add_ints(value);
                }
            } else {
                proto->set_type(onnx::AttributeProto::STRING);
                proto->set_s(std::get<std::string>(attr.value));
            }
        }
        return output;
    }

    // Shifts a tensor `frames` frames ahead along `axis`: the first frames
    // are dropped and zeros follow the last.
    std::string lookahead(const std::string& x, std::size_t rank, std::size_t axis, std::int64_t frames) {
        // ONNX lists the pads of all axes at the start first, then those at the end, and a
        // negative pad crops. Rank 4, axis 2 and 2 frames give 0, 0, -2, 0, 0, 0, 2, 0: frame t of
        // the result is frame t + 2 of the input, and the length stays the same.
        std::vector<std::int64_t> pads(2 * rank, 0);
        pads[axis] = -frames;
        pads[axis + rank] = frames;
        return op("Pad", {x, ints(pads)});
    }

    // [batch, S, width] through a GRU of `width` units, same shape out.
    std::string gru(const std::string& x, std::int64_t width) {
        // The ONNX GRU wants time first: [S, batch, width].
        const auto seq = op("Transpose", {x}, {{"perm", std::vector<std::int64_t>{1, 0, 2}}});
        // The factor 3 covers the two gates and the hidden state, and the bias holds one set for
        // the input and one for the recurrence, hence 6. No initial state is given, so it starts
        // from zeros.
        const auto y = op("GRU",
                          {seq, weight({1, 3 * width, width}, width), weight({1, 3 * width, width}, width),
                           weight({1, 6 * width}, width)},
                          {{"hidden_size", width}, {"linear_before_reset", std::int64_t{1}}});
        // The GRU output has an axis of size 1 for the directions, [S, 1, batch, width], which
        // goes before the axes are swapped back.
        const auto squeezed = op("Squeeze", {y, ints({1})});
        return op("Transpose", {squeezed}, {{"perm", std::vector<std::int64_t>{1, 0, 2}}});
    }

    std::string relu(const std::string& x) { return op("Relu", {x}); }

    std::string bytes() const { return model_.SerializeAsString(); }

private:
    onnx::GraphProto& graph() { return *model_.mutable_graph(); }
    // One counter serves initializers and unnamed node outputs, so their names cannot collide.
    std::string fresh() { return fmt::format("t{}", count_++); }

    onnx::ModelProto model_;
    std::mt19937 rng_;
    int count_ = 0;
};

struct Sizes {
    std::int64_t nb_erb;
    std::int64_t nb_df;
    std::int64_t conv_ch;
    std::int64_t lookahead;
    std::int64_t df_order;
    // Width of the embedding that the encoder hands to both decoders: 32 bands and 16 channels
    // give 128. Multiplying first matters when nb_erb is no multiple of 4: 6 bands and 2 channels
    // give 3, while the flattened encoder layer has 2 * (6 / 4) = 2 values. The MatMul in front of
    // the GRU maps one width to the other.
    std::int64_t emb() const { return nb_erb * conv_ch / 4; }
};

std::string encoder(const Sizes& n, const DfnModelOptions& options) {
    Net net(options.seed, "enc");
    const auto ch = n.conv_ch;
    const auto erb = net.lookahead(net.input("feat_erb", {0, 1, -1, n.nb_erb}), 4, 2, n.lookahead);
    const auto spec = net.lookahead(net.input("feat_spec", {0, 2, -1, n.nb_df}), 4, 2, n.lookahead);
    // The ERB branch pads in front on its own; the complex branch lets the
    // convolution do it.
    const auto causal = net.op("Pad", {erb, net.ints({0, 0, 2, 0, 0, 0, 0, 0})});
    // The kernel covers 3 frames by 3 bands. The 2 frames padded in front make up for the time
    // axis, so S frames come out and a frame sees itself and the two before it in the shifted
    // input. The pads here add one band on either side and keep the width.
    const auto e0 = net.relu(net.op("Conv", {causal, net.weight({ch, 1, 3, 3}, 9), net.weight({ch}, 9)},
                                    {{"pads", std::vector<std::int64_t>{0, 1, 0, 1}}}));
    // Halves the band axis, rounding down, and leaves time alone: 32 bands become 16 in e1 and 8
    // in e2. Two halvings equal nb_erb / 4, the width that the flattening below and the decoder
    // inputs count on.
    const auto down = [&](const std::string& x) {
        return net.relu(net.op("Conv", {x, net.weight({ch, ch, 1, 2}, 2 * ch)},
                               {{"strides", std::vector<std::int64_t>{1, 2}}}));
    };
    const auto e1 = down(e0);
    const auto e2 = down(e1);
    const auto e3 = net.relu(net.op("Conv", {e2, net.weight({ch, ch, 1, 1}, ch)}));
    // Pads are listed as time start, frequency start, time end, frequency end: two frames in front
    // and none behind, again S frames out.
    const auto c0 = net.relu(net.op("Conv", {spec, net.weight({ch, 2, 3, 1}, 6)},
                                    {{"pads", std::vector<std::int64_t>{2, 0, 0, 0}}}));
    // Brings time in front of the channels and joins channels and bands: [batch, S, ch * bands],
    // 16 * 8 = 128 by default. In the target shape 0 keeps a dimension and -1 takes the rest.
    const auto flat = net.op("Reshape", {net.op("Transpose", {e3}, {{"perm", std::vector<std::int64_t>{0, 2, 1, 3}}}),
                                         net.ints({0, 0, -1})});
    const auto emb = net.gru(net.op("MatMul", {flat, net.weight({ch * (n.nb_erb / 4), n.emb()}, ch)}), n.emb());
    // For a fixed lsnr the embedding is multiplied by zeros and the constant added. That keeps the
    // shape [batch, S, 1] and the link to the layers before it, which a bare constant would not
    // have.
    const auto lsnr =
        options.random_heads
            ? net.op("MatMul", {emb, net.weight({n.emb(), 1}, n.emb())})
            : net.op("Add", {net.op("MatMul", {emb, net.floats({n.emb(), 1}, std::vector<float>(
                                                                                  static_cast<std::size_t>(n.emb())))}),
                             net.floats({1}, {options.lsnr})});
    for (const auto& [tensor, name] : {std::pair{e0, "e0"}, {e1, "e1"}, {e2, "e2"}, {e3, "e3"}, {emb, "emb"},
                                       {c0, "c0"}, {lsnr, "lsnr"}}) {
        // The names are plain C strings, so string_view is needed to compare their text and not
        // their addresses.
        net.output(tensor, name, name == std::string_view("emb") || name == std::string_view("lsnr") ? 3 : 4);
    }
    return net.bytes();
}

std::string erb_decoder(const Sizes& n, const DfnModelOptions& options) {
    Net net(options.seed + 1, "erb_dec");
    const auto ch = n.conv_ch;
    const auto w4 = n.nb_erb / 4;
    const auto w2 = n.nb_erb / 2;
    // The shift applies to the embedding alone; e0 to e3 enter as they are.
    const auto emb = net.lookahead(net.input("emb", {0, -1, n.emb()}), 3, 1, n.lookahead);
    const auto e3 = net.input("e3", {0, ch, -1, w4});
    const auto e2 = net.input("e2", {0, ch, -1, w4});
    const auto e1 = net.input("e1", {0, ch, -1, w2});
    const auto e0 = net.input("e0", {0, ch, -1, n.nb_erb});
    const auto x = net.gru(emb, n.emb());
    // Widens each frame to ch * w4 values, then reshapes and transposes to [batch, ch, S, w4], the
    // layout of e3, so that the two can be added.
    const auto p = net.op("Transpose",
                          {net.op("Reshape", {net.op("MatMul", {x, net.weight({n.emb(), ch * w4}, n.emb())}),
                                              net.ints({0, 0, ch, w4})})},
                          {{"perm", std::vector<std::int64_t>{0, 2, 1, 3}}});
    const auto d3 = net.relu(net.op("Conv", {net.op("Add", {p, e3}), net.weight({ch, ch, 3, 1}, 3 * ch)},
                                    {{"pads", std::vector<std::int64_t>{2, 0, 0, 0}}}));
    const auto d2 = net.op("Add", {d3, e2});
    // MatMul works on the last axis and widens the bands step by step, 8 to 16 to 32 by default,
    // so that each sum meets an encoder output of its own width.
    const auto d1 = net.relu(net.op("Add", {net.op("MatMul", {d2, net.weight({w4, w2}, w4)}), e1}));
    const auto d0 = net.relu(net.op("Add", {net.op("MatMul", {d1, net.weight({w2, n.nb_erb}, w2)}), e0}));
    const auto m0 = net.op("Conv", {d0, net.weight({1, ch, 1, 1}, ch)});
    // The random head is squeezed into 0 to 1 by the sigmoid. The fixed one multiplies by a zero
    // matrix and adds options.mask as given, so its shape stays [batch, 1, S, nb_erb].
    const auto m = options.random_heads
                       ? net.op("Sigmoid", {m0})
                       : net.op("Add", {net.op("MatMul", {m0, net.floats({n.nb_erb, n.nb_erb},
                                                                         std::vector<float>(static_cast<std::size_t>(
                                                                             n.nb_erb * n.nb_erb)))}),
                                        net.floats({1}, {options.mask})});
    net.output(m, "m", 4);
    return net.bytes();
}

std::string df_decoder(const Sizes& n, const DfnModelOptions& options) {
    Net net(options.seed + 2, "df_dec");
    const auto ch = n.conv_ch;
    const auto emb = net.input("emb", {0, -1, n.emb()});
    const auto c0 = net.input("c0", {0, ch, -1, n.nb_df});
    // A transposed convolution over time that looks one frame ahead.
    const auto c = net.op("ConvTranspose", {c0, net.weight({ch, ch, 2, 1}, 2 * ch)},
                          {{"pads", std::vector<std::int64_t>{1, 0, 0, 0}}});
    // Turns [batch, S, nb_df] into [batch, 1, S, nb_df], so that the sum below repeats it over the
    // channels of c.
    const auto q = net.op("Unsqueeze",
                          {net.op("MatMul", {net.gru(emb, n.emb()), net.weight({n.emb(), n.nb_df}, n.emb())}),
                           net.ints({1})});
    // Both sides have S frames: the two-frame kernel of the transposed convolution makes S + 1 and
    // its pad crops the first.
    const auto h = net.relu(net.op("Add", {c, q}));
    // Gives 2 * df_order values per frame and bin, 10 for an order of 5; the transpose below moves
    // them to the last axis.
    const auto h2 = net.op("Conv", {h, net.weight({2 * n.df_order, ch, 3, 1}, 3 * ch)},
                           {{"pads", std::vector<std::int64_t>{2, 0, 0, 0}}});
    auto coefs = net.op("Transpose", {h2}, {{"perm", std::vector<std::int64_t>{0, 2, 3, 1}}});
    if (!options.random_heads) {
        // Multiplying by zero keeps the layers and the output shape.
        coefs = net.op("Mul", {coefs, net.floats({1}, {0.0f})});
    }
    net.output(coefs, "coefs", 4);
    return net.bytes();
}

std::expected<std::int64_t, std::string> size_of(const std::map<std::string, std::string>& config,
                                                 const std::string& key) {
    // at() throws on a missing key, so the caller must have filled in the defaults first.
    const auto& text = config.at(key);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses text with no number, trailing characters as in "16x", and negatives. Zero passes, as
    // a look-ahead of 0 is valid; the caller sets the other lower limits.
    if (error != std::errc{} || end != text.data() + text.size() || value < 0) {
        return std::unexpected(fmt::format("{} must be a whole number, not \"{}\"", key, text));
    }
    return value;
}

struct ArchiveWriter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};

}  // namespace

bool is_dfn_config_key(std::string_view key) {
    return std::ranges::any_of(kConfigKeys, [&](const auto& entry) { return entry.key == key; });
}

std::expected<DfnModels, std::string> make_dfn_models(const DfnModelOptions& options) {
    std::map<std::string, std::string> config;
    // The defaults go in first, so every key looked up below exists.
    for (const auto& entry : kConfigKeys) {
        config[std::string(entry.key)] = entry.value;
    }
    for (const auto& [key, value] : options.config) {
        // Tested here as well as on the command line, because an unknown key would otherwise be
        // stored and then silently left out of config.ini.
        if (!is_dfn_config_key(key)) {
            return std::unexpected(fmt::format("Unknown config key {}", key));
        }
        config[key] = value;
    }
    Sizes sizes{};
    // Pairs a field with the key that sizes it. The other config values do not shape the networks
    // and are written to config.ini unchecked.
    for (const auto& [field, key] : {std::pair{&sizes.nb_erb, "nb_erb"}, {&sizes.nb_df, "nb_df"},
                                     {&sizes.conv_ch, "conv_ch"}, {&sizes.lookahead, "conv_lookahead"},
                                     {&sizes.df_order, "df_order"}}) {
        auto value = size_of(config, key);
        if (!value) {
            return std::unexpected(value.error());
        }
        *field = *value;
    }
    // Below 4 bands, nb_erb / 4 is 0 and the innermost layers would have no width.
    if (sizes.nb_erb < 4 || sizes.nb_df < 1 || sizes.conv_ch < 1 || sizes.df_order < 1) {
        return std::unexpected("nb_erb must be at least 4 and nb_df, conv_ch and df_order at least 1");
    }
    DfnModels models{encoder(sizes, options), erb_decoder(sizes, options), df_decoder(sizes, options), {}};
    std::string_view section;
    for (const auto& entry : kConfigKeys) {
        const auto& value = config.at(std::string(entry.key));
        // An empty norm_alpha is left out altogether, so a reader finds no such key instead of an
        // empty value.
        if (entry.key == "norm_alpha" && value.empty()) {
            continue;
        }
        // Starts a new section, with a blank line before each header but the first.
        if (entry.section != section) {
            section = entry.section;
            models.config_ini += fmt::format("{}[{}]\n", models.config_ini.empty() ? "" : "\n", section);
        }
        models.config_ini += fmt::format("{} = {}\n", entry.key, value);
    }
    return models;
}

std::expected<std::vector<std::uint8_t>, std::string> dfn_archive_bytes(const DfnModels& models) {
    const std::unique_ptr<archive, ArchiveWriter> writer(archive_write_new());
    std::size_t used = 0;
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_pax_restricted(writer.get());
    std::size_t total = 0;
    for (const auto* content : {&models.enc, &models.erb_dec, &models.df_dec, &models.config_ini}) {
        // version.txt is not counted here; its 21 bytes fit in the extra 64 KiB below, along with
        // the tar headers and padding.
        total += content->size();
    }
    // Random weights hardly compress: room for all of them stored plainly.
    std::vector<std::uint8_t> bytes(total * 2 + (1 << 16));
    // The library writes straight into this buffer and keeps `used` up to date, so the vector must
    // not be resized until the archive is closed.
    if (archive_write_open_memory(writer.get(), bytes.data(), bytes.size(), &used) != ARCHIVE_OK) {
        return std::unexpected(archive_error_string(writer.get()));
    }
    const std::string version = "quorel-nc test model\n";
    for (const auto& [name, content] :
         {std::pair<const char*, const std::string*>{"export/enc.onnx", &models.enc},
          {"export/erb_dec.onnx", &models.erb_dec},
          {"export/df_dec.onnx", &models.df_dec},
          {"export/config.ini", &models.config_ini},
          {"export/version.txt", &version}}) {
        const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                  &archive_entry_free);
        archive_entry_set_pathname(entry.get(), name);
        // The size goes into the tar header, which is written ahead of the data, so it has to be
        // set first.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content->size()));
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK ||
            archive_write_data(writer.get(), content->data(), content->size()) < 0) {
            return std::unexpected(archive_error_string(writer.get()));
        }
    }
    // Closing writes the end of the tar and of the gzip stream, so `used` is final, and the buffer
    // can be cut to it, just after this.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return std::unexpected(archive_error_string(writer.get()));
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace quorel_nc
