// The developer tool `quorel-db`:
//
//   quorel-db migrate <file> project|settings|activity|account
//                                  creates or migrates a database
//   quorel-db project save <file>  reads a Project as JSON on standard input
//                                  and saves it
//   quorel-db project load <file>  prints the loaded project's tree text
//                                  (project load and save refuse a file that
//                                  fails the check the program runs on open)
//   quorel-db settings load|save <file>
//   quorel-db activity load|save <file>
//                                  print or store Settings or Activity the
//                                  same way
//
// Errors print as "error: <text>" with status 1.

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_sqlite_manager/manager.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_persistence/account.hpp"
#include "quorel_store_persistence/key_value_databases.hpp"
#include "quorel_store_persistence/project_database.hpp"
#include "quorel_store_persistence/project_file.hpp"

namespace {

namespace persistence = quorel_store_persistence;
using quorel_sqlite_manager::Result;

constexpr std::string_view kUsage =
    "usage: quorel-db migrate <file> project|settings|activity|account | quorel-db project load|save <file> | "
    "quorel-db settings load|save <file> | quorel-db activity load|save <file>";

int fail(std::string_view message) {
    std::cout << "error: " << message << '\n';
    return 1;
}

std::string read_input() { return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()}; }

template <typename T>
int done(const Result<T>& result) {
    if (!result.has_value()) {
        return fail(result.error().message);
    }
    return 0;
}

int migrate(const std::string& path, std::string_view kind) {
    std::vector<std::string> migrations;
    if (kind == "project") {
        migrations = persistence::project::migrations();
    } else if (kind == "settings") {
        migrations = persistence::settings::migrations();
    } else if (kind == "activity") {
        migrations = persistence::activity::migrations();
    } else if (kind == "account") {
        migrations = persistence::account::migrations();
    } else {
        return fail(kUsage);
    }
    return done(quorel_sqlite_manager::open_and_migrate(path, std::move(migrations)));
}

int project(std::string_view action, const std::string& path) {
    if (action != "load" && action != "save") {
        return fail(kUsage);
    }
    std::optional<quorel_store::Project> input;
    if (action == "save") {
        auto read = quorel_store::from_json_text<quorel_store::Project>(read_input());
        if (!read.has_value()) {
            return fail(read.error().to_string());
        }
        input = std::move(*read);
    }
    // The program refuses a file that fails SQLite's integrity check when it
    // opens it (one clip id in two takes loads, but no save can write it
    // back); the tool refuses it too, in the same words.
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        auto fault = persistence::project::integrity_fault(path);
        if (!fault.has_value()) {
            return fail(fault.error().message);
        }
        if (fault->has_value()) {
            return fail(persistence::project::damaged_text(path, **fault));
        }
    }
    auto database = persistence::project::open_database(path);
    if (!database.has_value()) {
        return fail(database.error().message);
    }
    if (input.has_value()) {
        return done(persistence::project::save_project(*database, *input));
    }
    auto loaded = persistence::project::load(*database);
    if (!loaded.has_value()) {
        return fail(loaded.error().message);
    }
    std::cout << quorel_store::to_tree_text(*loaded) << '\n';
    return 0;
}

// Settings and activity alike: `T` with the module's functions.
template <typename T, typename Migrations, typename Load, typename Save>
int key_values(std::string_view action, const std::string& path, Migrations migrations, Load load, Save save) {
    if (action != "load" && action != "save") {
        return fail(kUsage);
    }
    std::optional<T> input;
    if (action == "save") {
        auto read = quorel_store::from_json_text<T>(read_input());
        if (!read.has_value()) {
            return fail(read.error().to_string());
        }
        input = std::move(*read);
    }
    auto pool = quorel_sqlite_manager::open_and_migrate(path, migrations());
    if (!pool.has_value()) {
        return fail(pool.error().message);
    }
    if (input.has_value()) {
        return done(save(*pool, *input));
    }
    auto loaded = load(*pool);
    if (!loaded.has_value()) {
        return fail(loaded.error().message);
    }
    std::cout << quorel_store::to_tree_text(*loaded) << '\n';
    return 0;
}

int run(const std::vector<std::string_view>& args) {
    if (args.size() == 3 && args[0] == "migrate") {
        return migrate(std::string(args[1]), args[2]);
    }
    if (args.size() == 3 && args[0] == "project") {
        return project(args[1], std::string(args[2]));
    }
    if (args.size() == 3 && args[0] == "settings") {
        return key_values<quorel_store::Settings>(
            args[1], std::string(args[2]), persistence::settings::migrations, persistence::settings::load,
            persistence::settings::save);
    }
    if (args.size() == 3 && args[0] == "activity") {
        return key_values<quorel_store::Activity>(
            args[1], std::string(args[2]), persistence::activity::migrations, persistence::activity::load,
            persistence::activity::save);
    }
    return fail(kUsage);
}

}  // namespace

int main(int argc, char** argv) {
    // The databases' own warnings (a stored value that does not read, ...)
    // go to standard error, apart from the answers.
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    static_cast<void>(quorel_log::set_logger(
        std::make_unique<TerminalLogger>(quorel_log::LevelFilter::Info, "quorel-db", ColorStream(STDERR_FILENO, false),
                                         ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);
    const int status = run(std::vector<std::string_view>(argv + 1, argv + argc));
    quorel_log::flush();
    return status;
}
