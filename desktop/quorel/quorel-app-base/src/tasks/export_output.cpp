#include "quorel/tasks/export_output.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "quorel_log/log.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::tasks::export_output {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorel::tasks::export_output";
// Staged names end "<six random characters>.quorel.part": no other program
// names its partial files so, and only such names are ever swept.
constexpr std::string_view kStagingSuffix = ".quorel.part";
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLength = 6;
// "<stem>_2<extension>" to "<stem>_100<extension>".
constexpr int kFileNameAttempts = 100;

std::string text_of(const fs::path& path) { return quorel_sys::to_utf8_lossy(path.native()); }

using quorel_sys::errno_text;

fs::path folder_of(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// The folder's own lock, held while an export stages, commits or sweeps in
// it: a sweep then never finds what an export has made but not yet locked.
// None when the folder cannot be opened or locked (it is missing, or its
// file system has no locks); nothing is swept without it.
quorel_sys::Fd lock_folder(const fs::path& folder) {
    quorel_sys::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return {};
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return {};
        }
    }
    return fd;
}

bool lock_now(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// A staged entry made by `make`, which creates it exclusively and returns it
// open (an invalid descriptor with errno set when it cannot): "<prefix><six
// random characters>.quorel.part" in the folder of `beside`, locked; a name
// that is taken is drawn again.
template <typename Make>
std::expected<std::pair<fs::path, quorel_sys::Fd>, std::error_code> made_beside(const fs::path& beside,
                                                                               const std::string& prefix, Make make) {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> draw(0, kLetters.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (std::size_t i = 0; i < kRandomLength; ++i) {
            name += kLetters[draw(generator)];
        }
        const fs::path path = beside.parent_path() / (name + std::string(kStagingSuffix));
        quorel_sys::Fd made = make(path);
        if (made.valid()) {
            // Nobody else knows the new entry: the lock is free. A file
            // system without locks stages all the same; what it leaves is
            // never swept.
            lock_now(made.get());
            return std::pair{path, std::move(made)};
        }
        if (errno != EEXIST) {
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// The name an export staged `name` under, "" when `name` is not one: the
// name before "<random>.quorel.part" ("out.mp4." of a file, ".Project." of a
// folder, with the dot).
std::string_view staged_prefix(std::string_view name) {
    if (!name.ends_with(kStagingSuffix)) {
        return {};
    }
    name.remove_suffix(kStagingSuffix.size());
    if (name.size() < kRandomLength + 2) {
        return {};
    }
    const std::string_view random = name.substr(name.size() - kRandomLength);
    if (random.find_first_not_of(kLetters) != std::string_view::npos || name[name.size() - kRandomLength - 1] != '.') {
        return {};
    }
    return name.substr(0, name.size() - kRandomLength);
}

// What `remove_abandoned_staging` does, under the folder's lock.
void remove_abandoned_locked(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> staged;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!staged_prefix(it->path().filename().native()).empty()) {
            staged.push_back(it->path());
        }
    }
    for (const fs::path& path : staged) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            continue;
        }
        const bool folder_staged = S_ISDIR(status.st_mode) && path.filename().native().starts_with('.');
        if (!folder_staged && !S_ISREG(status.st_mode)) {
            continue;
        }
        quorel_sys::Fd entry(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder_staged ? O_DIRECTORY : 0)));
        // Held by a running export, or not lockable at all: left alone.
        if (!entry.valid() || !lock_now(entry.get())) {
            continue;
        }
        quorel_log::info(kTarget, "Removing what an export that no longer runs left: {}", path.string());
        fs::remove_all(path, error);
        if (error) {
            quorel_log::warn(kTarget, "Failed to remove {}: {}", path.string(), error.message());
            continue;
        }
        if (folder_staged) {
            // The folder it claimed, unless something was put in it.
            std::string claimed(staged_prefix(path.filename().native()).substr(1));
            claimed.pop_back();
            ::rmdir((folder / claimed).c_str());
        }
    }
}

}  // namespace

void remove_abandoned_staging(const fs::path& folder) {
    const quorel_sys::Fd lock = lock_folder(folder);
    if (lock.valid()) {
        remove_abandoned_locked(folder);
    }
}

PendingOutput::PendingOutput(fs::path temporary, fs::path final_path, bool claimed_final, quorel_sys::Fd lock,
                             std::optional<Identity> replaced)
    : temporary_(std::move(temporary)),
      final_(std::move(final_path)),
      claimed_final_(claimed_final),
      lock_(std::move(lock)),
      replaced_(replaced) {}

std::expected<PendingOutput, OutputFailure> PendingOutput::file(fs::path final_path) {
    const quorel_sys::Fd folder_lock = lock_folder(folder_of(final_path));
    if (folder_lock.valid()) {
        remove_abandoned_locked(folder_of(final_path));
    }
    std::optional<Identity> replaced;
    if (struct stat status {}; ::lstat(final_path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        replaced = Identity{status.st_dev, status.st_ino};
    }
    auto temporary = made_beside(final_path, final_path.filename().native() + ".", [](const fs::path& path) {
        return quorel_sys::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    });
    if (!temporary) {
        return std::unexpected(OutputFailure{temporary.error(), std::move(final_path)});
    }
    return PendingOutput(std::move(temporary->first), std::move(final_path), false, std::move(temporary->second),
                         replaced);
}

std::expected<PendingOutput, OutputFailure> PendingOutput::folder(const fs::path& parent, std::string_view name) {
    std::error_code ignored;
    fs::create_directories(parent, ignored);
    const quorel_sys::Fd folder_lock = lock_folder(parent);
    // Before the claim: what it removes may be the name this export wants.
    if (folder_lock.valid()) {
        remove_abandoned_locked(parent);
    }
    auto final_path = util::directory::find_unique_dir(parent, name);
    if (!final_path) {
        return std::unexpected(OutputFailure{final_path.error(), parent / util::directory::sanitize_file_name(name)});
    }
    auto temporary = made_beside(*final_path, "." + final_path->filename().native() + ".", [](const fs::path& path) {
        if (::mkdir(path.c_str(), 0777) != 0) {
            return quorel_sys::Fd();
        }
        return quorel_sys::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    });
    if (!temporary) {
        fs::remove(*final_path, ignored);
        return std::unexpected(OutputFailure{temporary.error(), std::move(*final_path)});
    }
    PendingOutput output(std::move(temporary->first), std::move(*final_path), true, std::move(temporary->second),
                         std::nullopt);
    output.base_name_ = util::directory::sanitize_file_name(name);
    return output;
}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : temporary_(std::move(other.temporary_)),
      final_(std::move(other.final_)),
      base_name_(std::move(other.base_name_)),
      claimed_final_(other.claimed_final_),
      pending_(other.pending_),
      lock_(std::move(other.lock_)),
      replaced_(other.replaced_) {
    other.pending_ = false;
}

PendingOutput::~PendingOutput() {
    if (!pending_) {
        return;
    }
    std::error_code error;
    if (claimed_final_) {
        // Empty unless someone else put something there, which stays.
        fs::remove(final_, error);
    }
    if (!fs::exists(fs::symlink_status(temporary_, error))) {
        return;
    }
    // Still locked: no sweep takes it meanwhile.
    quorel_log::info(kTarget, "Removing unfinished export output {}", temporary_.string());
    fs::remove_all(temporary_, error);
    if (error) {
        quorel_log::warn(kTarget, "Failed to remove unfinished export output {}: {}", temporary_.string(),
                         error.message());
    }
}

std::expected<fs::path, std::string> PendingOutput::commit(const Retarget& retarget) {
    // Other exports of this program commit and sweep under the same lock.
    const quorel_sys::Fd folder_lock = lock_folder(folder_of(final_));
    auto committed = claimed_final_ ? commit_folder(retarget) : commit_file();
    if (committed) {
        pending_ = false;
        if (*committed != final_) {
            quorel_log::info(kTarget, "{} was taken: the export is {}", final_.string(), committed->string());
        }
    }
    return committed;
}

std::expected<fs::path, std::string> PendingOutput::commit_file() {
    const fs::path folder = folder_of(final_);
    const std::string stem = final_.stem().native();
    const std::string extension = final_.extension().native();
    int failure = 0;
    for (int attempt = 0; attempt < kFileNameAttempts && failure == 0; ++attempt) {
        const fs::path name = attempt == 0 ? final_ : folder / (stem + "_" + std::to_string(attempt + 1) + extension);
        if (attempt == 0 && replaced_) {
            // Only the file the user chose to replace is replaced: swapped
            // in one step, and the one swapped out checked.
            if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0) {
                struct stat status {};
                if (::lstat(temporary_.c_str(), &status) == 0 && Identity{status.st_dev, status.st_ino} == *replaced_) {
                    ::unlink(temporary_.c_str());
                    return name;
                }
                // Another file took the name meanwhile: it gets it back.
                if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) != 0) {
                    failure = errno;
                }
                continue;
            }
            if (errno == EINVAL || errno == ENOSYS) {
                // No exchange on this file system: the check and the rename
                // are two steps, both under the folder's lock.
                struct stat status {};
                if (::lstat(name.c_str(), &status) == 0) {
                    if (Identity{status.st_dev, status.st_ino} == *replaced_) {
                        if (::rename(temporary_.c_str(), name.c_str()) == 0) {
                            return name;
                        }
                        failure = errno;
                    }
                    continue;
                }
            } else if (errno != ENOENT) {
                failure = errno;
                continue;
            }
            // The chosen file is gone: its name is free, taken as any other.
        }
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            return name;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            // A link is made only where nothing is.
            if (::link(temporary_.c_str(), name.c_str()) == 0) {
                ::unlink(temporary_.c_str());
                return name;
            }
        }
        if (errno != EEXIST) {
            failure = errno;
        }
    }
    return std::unexpected(kept_failure(failure == 0 ? EEXIST : failure));
}

std::expected<fs::path, std::string> PendingOutput::commit_folder(const Retarget& retarget) {
    const fs::path folder = folder_of(final_);
    // Over the folder claimed for it, which a rename replaces only while it
    // is empty.
    if (::rename(temporary_.c_str(), final_.c_str()) == 0) {
        return final_;
    }
    if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR) {
        return std::unexpected(kept_failure(errno));
    }
    int failure = 0;
    for (int attempt = 1; attempt < util::directory::kUniqueDirAttempts && failure == 0; ++attempt) {
        const fs::path name = util::directory::unique_dir_candidate(folder, base_name_, attempt);
        if (name == final_) {
            continue;
        }
        if (retarget) {
            TRY(retarget(name));
        }
        bool taken = false;
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            taken = true;
        } else if (errno == EINVAL || errno == ENOSYS) {
            // Claimed empty first, then taken while still empty.
            taken = ::mkdir(name.c_str(), 0777) == 0 && ::rename(temporary_.c_str(), name.c_str()) == 0;
        }
        if (taken) {
            // The claimed folder, left to what was put in it.
            ::rmdir(final_.c_str());
            return name;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) {
            failure = errno;
        }
    }
    return std::unexpected(kept_failure(failure == 0 ? EEXIST : failure));
}

// The finished output stays where it is, and the user learns where.
std::string PendingOutput::kept_failure(int error) {
    pending_ = false;
    return file_failure(errno_text(error), final_) + "; the finished export is kept as " + text_of(temporary_);
}

std::string file_failure(std::string_view system_text, const fs::path& path) {
    return std::string(system_text) + " (" + text_of(path) + ")";
}

std::optional<std::string> check_recording(const quorel_store::ProjectSource* source,
                                           const quorel_store::Media& media) {
    std::error_code error;
    if (media.location && fs::is_regular_file(fs::path(*media.location), error)) {
        return std::nullopt;
    }
    std::string_view kind = media.kind == quorel_store::MediaKind::Audio ? "audio" : "video";
    if (source != nullptr) {
        kind = source->kind.holds<quorel_store::SourceKind::Microphone>() ? "microphone"
               : source->kind.holds<quorel_store::SourceKind::Camera>()   ? "camera"
                                                                            : "screen";
    }
    const std::string where = media.location ? *media.location : std::string(media.id);
    return "The " + std::string(kind) + " recording " + where + " is missing";
}

std::optional<std::string> missing_timeline_recording(const quorel_store::Project& project) {
    const auto source_of = [&project](const std::string& id) -> const quorel_store::ProjectSource* {
        const auto found = project.sources.find(id);
        return found == project.sources.end() ? nullptr : &found->second;
    };
    for (const auto* scene : quorel_store_core::sorted_scenes(project)) {
        for (const auto& [id, segment] : scene->timeline.segments) {
            const auto* clip = segment.kind.visit([&project](const auto& kind) -> const quorel_store::Clip* {
                if constexpr (requires { kind.clip_id; }) {
                    return quorel_store_core::find_clip(project, kind.scene_id, kind.take_id, kind.clip_id);
                }
                return nullptr;
            });
            const auto* media = clip == nullptr ? nullptr : quorel_store_core::find_media(project, clip->media);
            if (media == nullptr) {
                continue;
            }
            const auto* source = source_of(clip->source);
            if (auto missing = check_recording(source != nullptr ? source : source_of(media->project_source), *media)) {
                return missing;
            }
        }
    }
    return std::nullopt;
}

}  // namespace quorel::tasks::export_output
