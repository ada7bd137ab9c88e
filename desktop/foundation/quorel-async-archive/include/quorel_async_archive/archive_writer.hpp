#pragma once

// Writes a ZIP archive of files and folders on disk, streaming each file
// through one 8 KiB buffer so memory stays flat whatever the size of the input.
//
// Archive form: one deflated (level 6) entry per file, no entries for folders,
// UTF-8 names whose folder parts are joined by "/", every entry
// streamed with a data descriptor and a Zip64 extra field, zero date and time,
// and a Zip64 end record before the classic one.
//
// The calls block while they read and write; an asynchronous caller runs them
// on its pool for blocking work. One caller drives a writer at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_sys/file.hpp"

namespace quorel_async_archive {

struct Error {
    std::string message;
};

struct CollectedFile {
    std::filesystem::path path;
    std::string name;
};

// A file or folder name as one part of an entry name: "." and ".." become "_"
// and each slash or backslash in it becomes "_", so that no part climbs out
// of the archive's folders and a name holding a backslash does not read as
// two parts.
std::string entry_part(std::string_view name);

// Every regular file below `folder`, depth first in listing order, each named
// by `prefix`, "/" and its path relative to `folder` (parts joined by "/",
// each passed through `entry_part`). Symbolic links met below `folder` are
// skipped, so nothing outside it is collected and a link cycle cannot
// recurse.
std::expected<std::vector<CollectedFile>, Error> collect_files(const std::filesystem::path& folder,
                                                               std::string_view prefix);

class ArchiveWriter {
public:
    // Creates (or replaces) the file, mode 0600 (it may hold copies of
    // private files), and starts an empty archive.
    static std::expected<ArchiveWriter, Error> create(const std::filesystem::path& path);
    // Writes the archive into `file`, which it owns from now on, at the file's
    // current offset.
    static ArchiveWriter create(quorel_sys::Fd file);

    ArchiveWriter(ArchiveWriter&&) noexcept;
    ArchiveWriter& operator=(ArchiveWriter&&) noexcept;
    ~ArchiveWriter();

    // An entry name longer than the format's 65,535 bytes is refused, and
    // nothing is written for it.
    std::expected<void, Error> add_file(const std::filesystem::path& file, std::string_view entry_name);
    // Adds a file that `collect_files` found, under its collected name. A
    // symbolic link put in its place since is refused, never followed, so
    // nothing outside the collected folder enters the archive.
    std::expected<void, Error> add_collected_file(const CollectedFile& file);
    // The entry is named `folder_name`, "/" and the file's own name (through
    // `entry_part`).
    std::expected<void, Error> add_file_to_folder(const std::filesystem::path& file, std::string_view folder_name);
    // Adds every file collected below `folder` under `folder_name`; the first
    // failure ends it, and the entries added before stay.
    std::expected<void, Error> add_directory(const std::filesystem::path& folder, std::string_view folder_name);

    // Writes the central directory and the end records and closes the file.
    std::expected<void, Error> finish() &&;

private:
    struct State;
    explicit ArchiveWriter(std::unique_ptr<State> state);
    std::expected<void, Error> add_entry(const std::filesystem::path& file, std::string_view entry_name,
                                         bool follow_links);

    std::unique_ptr<State> state_;
};

}  // namespace quorel_async_archive
