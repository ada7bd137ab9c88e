#pragma once

// What the three exports share about their output: it is written under a
// temporary name beside the one the user chose and renamed into place only
// once complete, so that a failure or a cancel leaves nothing behind; the
// reasons they give for a failure name the file or the recording as the user
// knows it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorel_store/model.hpp"

namespace quorel::tasks::export_output {

// An output being written. Dropped without `commit`, it removes what was
// written under the temporary name (a folder with everything in it).
class PendingOutput {
public:
    // "<name>.part" beside `final_path`.
    static PendingOutput file(std::filesystem::path final_path);
    // The hidden ".<name>.part" beside `final_path`, which is a folder; a
    // leftover of that name is removed first.
    static PendingOutput folder(std::filesystem::path final_path);

    PendingOutput(PendingOutput&& other) noexcept;
    PendingOutput& operator=(PendingOutput&&) = delete;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    const std::filesystem::path& temporary() const { return temporary_; }
    const std::filesystem::path& final_path() const { return final_; }

    // Renames the temporary output to its final name; the error is the
    // reason of `file_failure` for the final name.
    std::expected<void, std::string> commit();

private:
    PendingOutput(std::filesystem::path temporary, std::filesystem::path final_path);

    std::filesystem::path temporary_;
    std::filesystem::path final_;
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
