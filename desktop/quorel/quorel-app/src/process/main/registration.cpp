/*
 * Registers the program under the user's data folder as handler of its URL scheme and project
 * files, and turns desktop targets back into paths. The registration builds the text of each file
 * in memory and passes it to one writer that skips unchanged content and replaces files by rename,
 * so repeated starts normally write nothing. The steps run in a fixed order, desktop entry, MIME
 * type, default handlers, icon, and stop at the first error. The text functions for the Exec
 * value, the defaults list and `file:` addresses touch no files.
 */
#include "process/main/registration.hpp"
#include "quorel_sys/error_text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quorel_sys/process.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main {
namespace {

namespace fs = std::filesystem;
using quorel_execution_scope::ExecutionScope;

constexpr std::string_view kProjectType = "application/x-quorel-project";

// Maps the glob to the same type name as `kProjectType`; the two literals have to change together,
// or the desktop entry would claim a type that no file gets.
constexpr std::string_view kMimePackage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-quorel-project\">\n"
    "    <comment>Quorel Project</comment>\n"
    "    <glob pattern=\"*.qxproj\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

using quorel_sys::os_error_text;

std::string error_text(const fs::path& path, const std::error_code& error) {
    return fmt::format("{}: {} (os error {})", path.string(), error.message(), error.value());
}

// Gives nothing for a missing file, for something other than a regular file and for one that
// cannot be opened. A caller that must tell these apart has to check further, as the registration
// does for mimeapps.list. An empty file gives an empty string, not nothing.
std::optional<std::string> read_text(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `content` to `link` unless it holds that already: through a file
// beside it (or beside the file it links to) and a rename, so a reader never
// sees half of it. True when written.
std::expected<bool, std::string> write_if_changed(const fs::path& link, std::string_view content) {
    // An unreadable file counts as different and goes on to be written.
    if (auto current = read_text(link); current && *current == content) {
        return false;
    }
    std::error_code error;
    // A file the user keeps elsewhere and links here (a dotfiles folder) is
    // written where it lives: a rename over the link would replace it.
    fs::path path = link;
    if (fs::is_symlink(fs::symlink_status(link, error))) {
        // Resolves the whole chain of links. A link whose target does not exist fails here and is
        // reported, so it is neither followed nor replaced.
        path = fs::canonical(link, error);
        if (error) {
            return std::unexpected(error_text(link, error));
        }
    }
    fs::create_directories(path.parent_path(), error);
    if (error) {
        return std::unexpected(error_text(path.parent_path(), error));
    }
    // In the folder of the final file, because a rename works only within one file system. The
    // process id keeps two processes from writing the same temporary: for process 4711 the name
    // ends in ".4711.tmp".
    const fs::path temporary = path.string() + fmt::format(".{}.tmp", ::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closed before the check, since buffered data may fail to reach the disk only now. One
        // test then covers opening, writing and closing.
        out.close();
        if (!out) {
            // Saved at once, before removing the temporary can change errno.
            const int code = errno;
            fs::remove(temporary, error);
            return std::unexpected(fmt::format("{}: {}", temporary.string(), os_error_text(code)));
        }
    }
    fs::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(error_text(path, error));
    }
    return true;
}

std::expected<void, std::string> update_mime_database(const fs::path& mime) {
    const std::string folder = mime.string();
    auto pid = quorel_sys::spawn("update-mime-database", {"update-mime-database", mime.string()}, {.search_path = true});
    if (!pid) {
        return std::unexpected("Failed to run update-mime-database: " + os_error_text(pid.error().value()));
    }
    // Blocks until the tool has ended, which also collects the child process.
    auto status = quorel_sys::wait_child(*pid);
    if (!status) {
        return std::unexpected("Failed to run update-mime-database: " + os_error_text(status.error().value()));
    }
    // A tool ended by a signal has no exit status, so WIFEXITED is asked first and that case
    // counts as a failure as well.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return std::unexpected("update-mime-database failed");
    }
    return {};
}

std::expected<fs::path, std::string> current_executable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(error_text("/proc/self/exe", error));
    }
    return path;
}

std::expected<fs::path, std::string> data_home() {
    // An empty or relative value is passed over like an unset one, and the default below the home
    // folder applies.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && fs::path(data).is_absolute()) {
        return fs::path(data);
    }
    auto home = util::directory::home_dir();
    if (!home) {
        return std::unexpected(home.error().to_string());
    }
    return *home / ".local" / "share";
}

// Also drops a trailing carriage return, so "[Default Applications]\r" from a file with CRLF line
// ends still matches the section name.
std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Escapes in two layers, and the order matters: first for the quoted argument, then for the key
// file string around it. The path /opt/a$b becomes "/opt/a\$b" in the first pass and "/opt/a\\$b"
// in the second; a backslash in the path ends up as four. A percent sign is doubled to keep it
// from reading as a field code, so 50% becomes 50%%.
std::string desktop_exec_line(std::string_view executable) {
    // Inside the quotes: the four characters the rules reserve take a
    // backslash, a literal percent sign is doubled.
    std::string quoted = "\"";
    for (const char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted.push_back('\\');
        } else if (c == '%') {
            quoted.push_back('%');
        }
        quoted.push_back(c);
    }
    // Added after the loop, or the percent sign of the field code would be doubled too.
    quoted += "\" %u";
    // The value is a string of the key file, with its own escapes.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value.push_back(c);
        }
    }
    return value;
}

// Copies the lines one by one, replaces those whose key is in `defaults`, and adds the missing
// keys where the section ends. With the default k=v, the lines "[Default Applications]", "a=b",
// "", "[X]" become "[Default Applications]", "a=b", "k=v", "", "[X]". Feeding the result back in
// gives the same text, which lets the writer skip it.
std::string with_default_applications(std::string_view current,
                                      const std::vector<std::pair<std::string, std::string>>& defaults) {
    std::vector<std::string> lines;
    {
        std::istringstream in{std::string(current)};
        for (std::string line; std::getline(in, line);) {
            lines.push_back(std::move(line));
        }
    }
    std::vector<std::string> out;
    // One mark per default, kept across sections: a key that was replaced or added once is not
    // added again if the section occurs twice.
    std::vector<bool> seen(defaults.size(), false);
    bool inside = false;
    bool found = false;
    const auto add_missing = [&] {
        // Before the blank lines that end the section.
        std::size_t at = out.size();
        while (at > 0 && trimmed(out[at - 1]).empty()) {
            --at;
        }
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < defaults.size(); ++i) {
            if (!seen[i]) {
                missing.push_back(defaults[i].first + "=" + defaults[i].second);
                seen[i] = true;
            }
        }
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), missing.begin(), missing.end());
    };
    for (std::string& line : lines) {
        const std::string text = trimmed(line);
        if (text.starts_with('[')) {
            if (inside) {
                // The next header closes the section, so the missing keys go in before that header
                // is copied.
                add_missing();
            }
            inside = text == "[Default Applications]";
            found = found || inside;
            out.push_back(std::move(line));
            continue;
        }
        if (inside) {
            const std::size_t equals = text.find('=');
            const std::string key = equals == std::string::npos ? std::string() : trimmed(text.substr(0, equals));
            bool replaced = false;
            for (std::size_t i = 0; i < defaults.size(); ++i) {
                if (key == defaults[i].first) {
                    // Rewrites the whole line, so other handlers listed for this key are dropped
                    // and ours stands alone.
                    out.push_back(defaults[i].first + "=" + defaults[i].second);
                    seen[i] = true;
                    replaced = true;
                    break;
                }
            }
            if (replaced) {
                continue;
            }
        }
        out.push_back(std::move(line));
    }
    // The section was the last one in the text, so no later header has closed it.
    if (inside) {
        add_missing();
    }
    // Without the section, it is appended after a blank line. Empty input gives just the header
    // and the defaults.
    if (!found) {
        if (!out.empty() && !trimmed(out.back()).empty()) {
            out.emplace_back();
        }
        out.emplace_back("[Default Applications]");
        add_missing();
    }
    std::string text;
    for (const std::string& line : out) {
        text += line;
        text += '\n';
    }
    return text;
}

std::string local_target(std::string target) {
    constexpr std::string_view kFile = "file://";
    if (target.size() < kFile.size() ||
        !std::equal(kFile.begin(), kFile.end(), target.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        return target;
    }
    const std::size_t slash = target.find('/', kFile.size());
    const std::string_view host = std::string_view(target).substr(kFile.size(), slash - kFile.size());
    if (slash == std::string::npos || (!host.empty() && host != "localhost")) {
        return target;
    }
    std::string path;
    for (std::size_t i = slash; i < target.size(); ++i) {
        const char c = target[i];
        // A query or fragment is not part of the path. An escaped %3F or %23 is decoded further
        // down and stays in it.
        if (c == '?' || c == '#') {
            break;
        }
        if (c != '%') {
            path.push_back(c);
            continue;
        }
        const auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
        };
        if (i + 2 >= target.size() || hex(target[i + 1]) < 0 || hex(target[i + 2]) < 0) {
            return target;
        }
        const char byte = static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
        // A zero byte would cut the path short in C interfaces, so %00 leaves the target as it
        // was.
        if (byte == '\0') {
            return target;
        }
        path.push_back(byte);
        i += 2;
    }
    return path;
}

std::expected<void, std::string> register_file_and_protocol(const fs::path& data_home,
                                                            const fs::path& executable,
                                                            ExecutionScope scope) {
    // Dev has its own scheme and desktop file, so its entry does not overwrite the one of the
    // other scopes.
    const std::string scheme = scope == ExecutionScope::Dev ? "quorel-dev" : "quorel";
    const std::string desktop_file = scheme + ".desktop";
    const fs::path applications = data_home / "applications";

    // Without the icon beside the executable the type keeps what it had and
    // the entry names none.
    const auto icon = read_text(executable.parent_path() / "resources" / "file-icon.png");
    const std::string entry = fmt::format(
        "[Desktop Entry]\nType=Application\nName=Quorel\n{}NoDisplay=true\nExec={}\n"
        "MimeType=x-scheme-handler/{};{};\n",
        icon ? "Icon=application-x-quorel-project\n" : "",
        desktop_exec_line(quorel_sys::to_utf8_lossy(executable.native())), scheme, kProjectType);
    TRY(write_if_changed(applications / desktop_file, entry));

    const fs::path mime = data_home / "mime";
    // True when the package file was written now; the database is rebuilt just then, which spares
    // a child process on other starts.
    auto package = TRY(write_if_changed(mime / "packages" / "quorel.xml", kMimePackage));
    if (package) {
        TRY(update_mime_database(mime));
    }

    const fs::path mimeapps = applications / "mimeapps.list";
    std::error_code missing;
    auto current = read_text(mimeapps);
    // Tells a missing file from one that is there but gave no text. symlink_status does not follow
    // links, so a dangling link counts as there.
    if (!current && fs::exists(fs::symlink_status(mimeapps, missing))) {
        // Its other lines are the user's: never replaced by ours alone.
        return std::unexpected(mimeapps.string() + ": cannot be read");
    }
    const std::string defaults = with_default_applications(
        current.value_or(std::string()), {{"x-scheme-handler/" + scheme, desktop_file}, {std::string(kProjectType), desktop_file}});
    TRY(write_if_changed(mimeapps, defaults));

    if (icon) {
        const fs::path target =
            data_home / "icons" / "hicolor" / "256x256" / "mimetypes" / "application-x-quorel-project.png";
        TRY(write_if_changed(target, *icon));
    }
    return {};
}

std::expected<void, std::string> register_file_and_protocol() {
    auto data = TRY(data_home());
    auto executable = TRY(current_executable());
    return register_file_and_protocol(data, executable, ExecutionScope::current());
}

}  // namespace quorel::process::main
