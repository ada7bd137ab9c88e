#pragma once

// What the three exports share about their output: it is written under a
// temporary name beside the one the user chose and renamed into place only
// once complete, so that a failure or a cancel leaves nothing behind; the
// reasons they give for a failure name the file or the recording as the user
// knows it. Exports of the same project may run at once into one folder:
// each temporary name is made for its export alone, and an export removes
// only what it made.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quorel_store/model.hpp"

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
    // A new "<name>.<random>.part" beside `final_path`, made empty.
    static std::expected<PendingOutput, OutputFailure> file(std::filesystem::path final_path);
    // The folder inside `parent` that `find_unique_dir` makes for `name`, and
    // a new hidden ".<its name>.<random>.part" folder beside it, into which
    // the export writes.
    static std::expected<PendingOutput, OutputFailure> folder(const std::filesystem::path& parent,
                                                              std::string_view name);

    PendingOutput(PendingOutput&& other) noexcept;
    PendingOutput& operator=(PendingOutput&&) = delete;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    const std::filesystem::path& temporary() const { return temporary_; }
    const std::filesystem::path& final_path() const { return final_; }

    // Renames the temporary output to its final name (for a folder, over the
    // empty one made for it); the error is the reason of `file_failure` for
    // the final name.
    std::expected<void, std::string> commit();

private:
    PendingOutput(std::filesystem::path temporary, std::filesystem::path final_path, bool claimed_final);

    std::filesystem::path temporary_;
    std::filesystem::path final_;
    // The final name is a folder this export made, empty until the commit.
    bool claimed_final_ = false;
    bool pending_ = true;
};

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
