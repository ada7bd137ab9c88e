/*
 * Runs argument lists through `Cli::parse` and checks either the command variant it yields or the
 * kind of error. Each test goes through the local `parse`, which supplies the program name, then
 * picks the expected alternative out of `command` with `std::get`. Successful parses are checked
 * field by field, including options left unset; failed ones only by `CliError::Kind`, so the
 * wording of messages can change freely.
 */
#include "quorel/cli.hpp"

#include <gtest/gtest.h>

namespace {

using quorel::Cli;
using quorel::CliError;

// Takes the list by value to put the program name in front of its own copy. An empty list
// therefore stands for the program run without arguments.
std::expected<Cli, CliError> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quorel");
    return Cli::parse(args);
}

TEST(Cli, MainDefaultsAndTargetPosition) {
    const auto bare = parse({"main"});
    ASSERT_TRUE(bare);
    const auto& main = std::get<quorel::Main>(bare->command);
    EXPECT_FALSE(main.ui || main.template_ || main.tool || main.target);
    EXPECT_FALSE(main.recorder || main.preview_first_take || main.create_if_not_exist);

    // The positional target has to be recognised on either side of a flag.
    for (const auto& args :
         {std::vector<std::string>{"main", "/p", "--recorder"}, std::vector<std::string>{"main", "--recorder", "/p"}}) {
        const auto cli = parse(args);
        ASSERT_TRUE(cli);
        const auto& m = std::get<quorel::Main>(cli->command);
        EXPECT_EQ(m.target, "/p");
        EXPECT_TRUE(m.recorder);
    }
}

TEST(Cli, SubcommandFields) {
    const auto service = parse({"service", "--service", "playback", "--ipc", "anything"});
    ASSERT_TRUE(service);
    const auto& s = std::get<quorel::Service>(service->command);
    EXPECT_EQ(s.service, "playback");
    EXPECT_EQ(s.ipc, "anything");
    EXPECT_FALSE(s.enable_gpu);

    // The negative value is joined with `=`, which ties the leading dash to the option. The region
    // fields that were not given must stay empty rather than become zero.
    const auto overlay = parse({"screen-overlay", "--target", "screen", "--target-id", "1", "--region-x=-10"});
    ASSERT_TRUE(overlay);
    const auto& o = std::get<quorel::ScreenOverlay>(overlay->command);
    EXPECT_EQ(o.target_id, 1u);
    EXPECT_EQ(o.region_x, -10);
    EXPECT_FALSE(o.region_y || o.region_width || o.region_height);

    const auto short_list = parse({"log", "-l"});
    const auto long_list = parse({"log", "--list"});
    ASSERT_TRUE(short_list && long_list);
    EXPECT_TRUE(std::get<quorel::Log>(short_list->command).list);
    EXPECT_TRUE(std::get<quorel::Log>(long_list->command).list);
    const auto session = parse({"log", "-s", "123456789"});
    ASSERT_TRUE(session);
    EXPECT_EQ(std::get<quorel::Log>(session->command).session, "123456789");

    const auto picker = parse({"screen-picker", "--mode", "anything"});
    ASSERT_TRUE(picker);
    EXPECT_EQ(std::get<quorel::ScreenPicker>(picker->command).mode, "anything");
}

TEST(Cli, Failures) {
    struct Case {
        std::vector<std::string> args;
        CliError::Kind kind;
    };
    // The numeric rows sit just outside their ranges: 4294967296 is one more than an unsigned
    // 32-bit id can hold, -1 is below zero, and 2147483648 is one more than a signed 32-bit
    // coordinate can hold. The others show that help works at the top and after a subcommand,
    // while `--version` after `main` is invalid, as is a path without a subcommand.
    const Case cases[] = {
        {{}, CliError::Kind::Help},
        {{"--help"}, CliError::Kind::Help},
        {{"log", "--help"}, CliError::Kind::Help},
        {{"help"}, CliError::Kind::Help},
        {{"--version"}, CliError::Kind::Version},
        {{"/a/project"}, CliError::Kind::Invalid},
        {{"main", "a", "b"}, CliError::Kind::Invalid},
        {{"service", "--service", "playback"}, CliError::Kind::Invalid},
        {{"screen-overlay", "--target", "screen", "--target-id", "4294967296"}, CliError::Kind::Invalid},
        {{"screen-overlay", "--target", "screen", "--target-id", "-1"}, CliError::Kind::Invalid},
        {{"screen-overlay", "--target", "screen", "--target-id", "1", "--region-x", "2147483648"},
         CliError::Kind::Invalid},
        {{"dump-build-info", "--x"}, CliError::Kind::Invalid},
        {{"screen-picker"}, CliError::Kind::Invalid},
        {{"main", "--version"}, CliError::Kind::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto cli = parse(c.args);
        // Stops on an unexpected success, since `error()` may be read only when the parse failed.
        ASSERT_FALSE(cli);
        EXPECT_EQ(cli.error().kind, c.kind);
    }
}

}  // namespace
