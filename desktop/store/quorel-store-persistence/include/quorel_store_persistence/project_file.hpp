#pragma once

// What a project file holds, learnt without changing it: opening a project
// must neither create nor migrate a file that holds no project (a journal a
// killed save left is rolled back, as any open does).

#include <optional>
#include <string>

#include "quorel_sqlite_manager/manager.hpp"

namespace quorel_store_persistence::project {

enum class FileContents {
    // A project row: the file may be opened and migrated.
    Project,
    // No project and no media (an empty file, or a creation that never
    // finished): nothing in it can be lost.
    Empty,
};

// Fails, naming the file, when it cannot be read, is not an SQLite database
// ("…: file is not a database"), is damaged ("…: database disk image is
// malformed"), is another program's database, or holds medias without a
// project.
quorel_sqlite_manager::Result<FileContents> inspect_file(const std::string& path);

// The first fault SQLite's full integrity check finds in the file ("non-unique
// entry in index sqlite_autoindex_clips_1": one clip id in two takes), none
// for a sound file. Such a file opens and loads, but no save can write what
// was loaded back. Fails, naming the file, when the check cannot run.
quorel_sqlite_manager::Result<std::optional<std::string>> integrity_fault(const std::string& path);

// How a fault `integrity_fault` found in the file at `path` is told, wherever
// the file is refused: "<path>: the database is damaged (<fault>)".
std::string damaged_text(const std::string& path, const std::string& fault);

}  // namespace quorel_store_persistence::project
