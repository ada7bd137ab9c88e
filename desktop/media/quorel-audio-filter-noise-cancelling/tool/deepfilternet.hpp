#pragma once

// The DeepFilterNet commands of `quorel-nc` (see main.cpp for their lines).

#include <string_view>
#include <vector>

namespace quorel_nc {

int erb_widths(const std::vector<std::string_view>& args);
int stft(const std::vector<std::string_view>& args);
int dfn_archive(const std::vector<std::string_view>& args);
int gen_dfn_archive(const std::vector<std::string_view>& args);
int dfn_setup(const std::vector<std::string_view>& args);

}  // namespace quorel_nc
