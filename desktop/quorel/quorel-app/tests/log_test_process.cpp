/*
 * Runs this test binary a second time as a log writer process and reads back the session id it
 * prints. The settings travel in environment variables, and a gtest filter limits the new process
 * to the one driver test. start_log_writer waits for the SESSION= line, so session_of can look for
 * the id as soon as it returns.
 */
#include "log_test_process.hpp"

namespace quorel::testing {

std::string self_binary() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

std::unique_ptr<LiveProcess> start_log_writer(const std::filesystem::path& home, const std::filesystem::path& logs,
                                              const std::string& name, bool master, const std::string& session,
                                              std::map<std::string, std::string> extra_env) {
    auto environment = test_env(home);
    environment["QUOREL_TEST_LOG_WRITER"] = master ? "master" : "child";
    environment["QUOREL_TEST_LOG_NAME"] = name;
    environment["QUOREL_TEST_LOG_FOLDER"] = logs.string();
    environment["QUOREL_LOG_SESSION_ID"] = session;
    // Applied last, so an entry here replaces a variable of the same name.
    for (auto& [key, value] : extra_env) {
        environment[key] = value;
    }
    auto writer = std::make_unique<LiveProcess>(
        self_binary(), std::vector<std::string>{"--gtest_filter=LogWriterDriver.Run"}, environment);
    // A sanitized test binary can take most of a minute to start beside a
    // busy suite.
    writer->wait_for_output("SESSION=", std::chrono::seconds(90));
    return writer;
}

std::string session_of(const LiveProcess& writer) {
    const auto at = writer.out().find("SESSION=");
    if (at == std::string::npos) {
        return {};
    }
    const auto end = writer.out().find('\n', at);
    // 8 is the length of "SESSION=": for "SESSION=2000\n" at 0, end is 12 and substr(8, 4) gives
    // "2000".
    return writer.out().substr(at + 8, end - at - 8);
}

}  // namespace quorel::testing
