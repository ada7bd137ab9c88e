#pragma once

// What the three exports share about their output: it is written under a
// temporary name beside the one the user chose and renamed into place only
// once complete, so that a failure or a cancel leaves nothing behind; the
// reasons they give for a failure name the file or the recording as the user
// knows it. Exports of the same project may run at once into one folder:
// each temporary name is made for its export alone, and an export removes
// only what it made.
//
// A finished output is never removed: when its name was taken meanwhile (the
// folder claimed for it is no longer empty, or another file took the name),
// it takes the next free one. While an export runs it holds a lock (flock)
// on what it staged, so that what an export that no longer runs (a killed
// worker) left is told apart and removed by the next export into that folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "quorel_store/model.hpp"
#include "quorel_sys/file.hpp"

namespace quorel::tasks::export_output {

// The system's refusal and the path as the user knows it.
struct OutputFailure {
    std::error_code error;
    std::filesystem::path path;
};

// An output being written. Dropped without `commit`, it removes what it made
// (a folder with everything in it).
class PendingOutput {
public:
    // A new "<name>.<random>.quorel.part" beside `final_path`, made empty. A
    // file at `final_path` now is the one the user chose to replace: the
    // commit replaces it, and only it.
    static std::expected<PendingOutput, OutputFailure> file(std::filesystem::path final_path);
    // The folder inside `parent` that `find_unique_dir` makes for `name`, and
    // a new hidden ".<its name>.<random>.quorel.part" folder beside it, into
    // which the export writes.
    static std::expected<PendingOutput, OutputFailure> folder(const std::filesystem::path& parent,
                                                              std::string_view name);

    PendingOutput(PendingOutput&& other) noexcept;
    PendingOutput& operator=(PendingOutput&&) = delete;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    const std::filesystem::path& temporary() const { return temporary_; }
    const std::filesystem::path& final_path() const { return final_; }

    // Called before the output takes a name other than `final_path`, with
    // that name, for an output that refers to itself by its path (a
    // timeline's media); its error ends the commit.
    using Retarget = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

    // Renames the temporary output to its final name (for a folder, over the
    // empty one made for it), or, when that name was taken meanwhile, to the
    // next free one ("<stem>_2<extension>" for a file, the names of
    // `find_unique_dir` for a folder), claimed in one step so that nothing
    // there is ever replaced. Returns the path the output took. When no name
    // can be taken, the error is the reason of `file_failure` for the final
    // name, and the finished output stays under its temporary name, which
    // the error tells.
    std::expected<std::filesystem::path, std::string> commit(const Retarget& retarget = {});

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const Identity&) const = default;
    };

    PendingOutput(std::filesystem::path temporary, std::filesystem::path final_path, bool claimed_final,
                  quorel_sys::Fd lock, std::optional<Identity> replaced);

    std::expected<std::filesystem::path, std::string> commit_file();
    std::expected<std::filesystem::path, std::string> commit_folder(const Retarget& retarget);
    // The reason for a commit that took no name; the output is kept.
    std::string kept_failure(int error);

    std::filesystem::path temporary_;
    std::filesystem::path final_;
    // A folder's sanitized name, which the next free names are made from.
    std::string base_name_;
    // The final name is a folder this export made, empty until the commit.
    bool claimed_final_ = false;
    bool pending_ = true;
    // Held open with its flock for as long as the output is staged.
    quorel_sys::Fd lock_;
    // The file at the final name when the export began, which the user
    // chose to replace.
    std::optional<Identity> replaced_;
};

// Removes from `folder` what exports that no longer run staged there: every
// staged file or hidden folder whose lock nobody holds, and the empty folder
// claimed beside such a hidden one. What a running export staged is left.
void remove_abandoned_staging(const std::filesystem::path& folder);

// The reason the user reads when the file system refused the output:
// "No space left on device (/media/usb/out.mp4)".
std::string file_failure(std::string_view system_text, const std::filesystem::path& path);

// "The microphone recording /p/medias/m.wav is missing" when the media's
// file is not there, after the kind of the source it was recorded from (its
// media kind when the source is unknown).
std::optional<std::string> check_recording(const quorel_store::ProjectSource* source,
                                           const quorel_store::Media& media);

// The first media that the scene timelines use and whose file is not there,
// as `check_recording` words it; none when every one is.
std::optional<std::string> missing_timeline_recording(const quorel_store::Project& project);

}  // namespace quorel::tasks::export_output
