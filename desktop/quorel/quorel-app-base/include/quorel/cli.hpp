#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorel {

inline constexpr const char* kVersion = QUOREL_VERSION;

struct Main {
    std::optional<std::string> ui;
    std::optional<std::string> template_;
    std::optional<std::string> tool;
    bool recorder = false;
    bool preview_first_take = false;
    bool create_if_not_exist = false;
    std::optional<std::string> target;
};

struct Service {
    std::string service;
    std::string ipc;
    bool enable_gpu = false;
};

struct Log {
    std::optional<std::string> session;
    bool list = false;
    bool watch = false;
    std::optional<std::string> override_log_path;
};

struct DumpBuildInfo {};

struct ScreenOverlay {
    std::string target;
    std::uint32_t target_id = 0;
    std::optional<std::int32_t> region_x;
    std::optional<std::int32_t> region_y;
    std::optional<std::int32_t> region_width;
    std::optional<std::int32_t> region_height;
};

struct ScreenPicker {
    std::string mode;
};

using Subcommand = std::variant<Main, Service, Log, DumpBuildInfo, ScreenOverlay, ScreenPicker>;

// Why a command line did not parse into a subcommand. Help and version
// requests count as failures of their own kind; `text` is what the parser
// would print for them (help or version on standard output, usage and error
// on standard error).
struct CliError {
    enum class Kind { Help, Version, Invalid };
    Kind kind;
    std::string text;
};

struct Cli {
    Subcommand command;

    // Parses the arguments, the program path first.
    static std::expected<Cli, CliError> parse(const std::vector<std::string>& args);
};

}  // namespace quorel
