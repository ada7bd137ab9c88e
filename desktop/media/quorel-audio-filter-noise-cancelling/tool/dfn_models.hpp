#pragma once

// Small DeepFilterNet-shaped model archives for tests and benchmarks: the
// three networks with the inputs, outputs and shapes of the published model,
// each with a look-ahead, a causal time convolution and a GRU, random weights
// from a seed, built with ONNX's model classes.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quorel_nc {

struct DfnModelOptions {
    // config.ini keys and their values; keys not given keep the defaults.
    std::vector<std::pair<std::string, std::string>> config;
    unsigned seed = 0;
    // The encoder's `lsnr` and the ERB mask are these constants and the
    // coefficients zeros, unless the heads are random like the rest.
    float lsnr = 35.0f;
    float mask = 1.0f;
    bool random_heads = false;
};

struct DfnModels {
    std::string enc;
    std::string erb_dec;
    std::string df_dec;
    std::string config_ini;
};

// The config.ini keys the archive holds, in order, with their sections.
bool is_dfn_config_key(std::string_view key);

std::expected<DfnModels, std::string> make_dfn_models(const DfnModelOptions& options);

// The gzip-compressed tar archive of the models, with "version.txt".
std::expected<std::vector<std::uint8_t>, std::string> dfn_archive_bytes(const DfnModels& models);

}  // namespace quorel_nc
