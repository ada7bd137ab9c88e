/*
 * Turns an export timeline into the text of an xmeml document and writes that to a file. The clips
 * of the video tracks, then those of the audio tracks, become clip items that share one context
 * for their ids and timebase. Items are linked by group once every id is known, and the finished
 * sequence is then serialized. Clip times are rounded to frames by two functions, and the lengths
 * are computed from the rounded values. A clip that fails ends the export with an error before any
 * text is written.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "fcp7/types.hpp"
#include "quorel_export_timeline/fcp7.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_time/ticks.hpp"

namespace quorel_export_timeline::fcp7 {
namespace {

// Error messages and `debug_text` write paths through the same call, so a path looks alike in
// both.
std::string quoted(const std::filesystem::path& path) {
    std::string out;
    quorel_json::debug_string(out, path.native());
    return out;
}

using quorel_sys::os_error_text;

// The last named component, as the file name: none for a path that ends in
// ".." or is a bare root; "." components and trailing slashes are passed over.
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
    // "/a/b/./" ends with the components "." and an empty one, both skipped, which leaves "b". For
    // "/" there is no component at all, and `last` stays empty.
    std::optional<std::string> last;
    for (const auto& component : path.relative_path()) {
        const std::string& bytes = component.native();
        if (!bytes.empty() && bytes != ".") {
            last = bytes;
        }
    }
    if (!last || *last == "..") {
        return std::nullopt;
    }
    return last;
}

// After the last dot; a name without a dot, or whose only dot leads it, has none.
std::optional<std::string_view> extension_of(std::string_view name) {
    // "a.tar.gz" gives "gz", ".png" gives none, and "clip." gives an extension that is empty.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

// Decided by the bytes of the extension alone; the file is not opened.
bool is_image(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kImages = {"png", "jpg", "gif", "bmp", "jpeg", "tiff", "webp"};
    const auto extension = extension_of(name);
    return extension && std::find(kImages.begin(), kImages.end(), *extension) != kImages.end();
}

bool needs_escape(unsigned char byte) {
    if (byte < 0x20 || byte >= 0x7F) {
        return true;
    }
    // The percent sign is in the set so that one in a file name survives decoding: "50%" becomes
    // "50%25". The range check above already takes every byte of a character outside ASCII.
    return std::string_view(" \"#%/<>?`{}").find(static_cast<char>(byte)) != std::string_view::npos;
}

std::expected<ClipItem, ExportError> build_clip_item(WriteContext& context, const ExportClip& clip, MediaType section) {
    const auto name_bytes = file_name_of(clip.path);
    if (!name_bytes) {
        return std::unexpected(ExportError{"Clip media has no file name"});
    }
    // A name that is not UTF-8 gets no further than the next statement, where `file_url` refuses
    // the same bytes.
    const std::string name = quorel_sys::to_utf8_lossy(*name_bytes);
    auto url = TRY(file_url(clip.path));
    ClipItem item;
    // The file's id is drawn before the item's, from the same name. Ids after the first of a name
    // carry a random number, so swapping the two calls would change the documents that tests
    // compare under a fixed seed.
    auto file_id = TRY(generate_unique_id(context, name));
    item.file.id = std::move(file_id);
    item.file.name = name;
    item.file.pathurl = std::move(url);
    auto item_id = TRY(generate_unique_id(context, name));
    item.id = std::move(item_id);
    item.name = name;
    // On the sequence's frame grid the lengths must agree exactly: an editor
    // reads out - in differing from end - start as a speed change, so only
    // the three positions are rounded and the lengths follow from them. The
    // positions are those of the rendered video: a clip starts on the first
    // frame that starts at or after its start, and `in` is the media frame
    // that shows on it. A position the document cannot hold fails the
    // export, as a clamped one would give the clip another length.
    const auto past_the_end = [&name, &context](std::string_view what, double seconds) {
        return std::unexpected(ExportError{fmt::format(
            "The clip of {} cannot be exported: its {} ({} s) is past the last frame a timeline file holds "
            "(frame {} at {} fps)",
            name, what, seconds, std::numeric_limits<std::uint32_t>::max(), context.timebase)});
    };
    // A still image counts as one frame and its `media_duration` is not read, so that value cannot
    // fail the export. The same file on an audio track goes by its media length.
    if (section == MediaType::Video && is_image(*name_bytes)) {
        item.file.duration = 1;
    } else if (const auto duration = frames(clip.media_duration, context.timebase)) {
        item.file.duration = *duration;
    } else {
        return past_the_end("media's length", quorel_time::seconds(clip.media_duration));
    }
    const auto start = frames(clip.start, context.timebase);
    if (!start) {
        return past_the_end("start", quorel_time::seconds(clip.start));
    }
    const auto end = frames(clip.end, context.timebase);
    if (!end) {
        return past_the_end("end", quorel_time::seconds(clip.end));
    }
    const auto in = in_frame(clip.source_start, clip.start, context.timebase);
    if (!in) {
        return past_the_end("start in its media", quorel_time::seconds(clip.source_start));
    }
    item.start = *start;
    item.end = *end;
    item.in = *in;
    // At 60 fps a clip from 1.01 s to 2 s starts on frame 61 (60.6 rounded up) and ends on 120, so
    // it lasts 59 frames. With a media start of 0.5 s, `in` is 30 and `out` 89. A clip too short
    // to reach a frame start has equal ends and gets 0; for an end before its start, the unsigned
    // difference would wrap.
    item.duration = item.end > item.start ? item.end - item.start : 0;
    // Compared by subtraction because `in + duration` could wrap in 32 bits: with `in` at
    // 4294967290, a duration of 5 still fits and 6 is refused.
    if (item.duration > std::numeric_limits<std::uint32_t>::max() - item.in) {
        // In seconds: the ticks of a start before the timeline's may not subtract.
        const auto seconds = [](quorel_time::Ticks t) { return quorel_time::seconds(t); };
        return past_the_end("end in its media", seconds(clip.source_start) + (seconds(clip.end) - seconds(clip.start)));
    }
    item.out = item.in + item.duration;
    item.group = clip.group;
    return item;
}

std::expected<std::vector<Track>, ExportError> build_tracks(WriteContext& context,
                                                            const std::vector<ExportTrack>& tracks,
                                                            MediaType section) {
    std::vector<Track> built;
    // A track without clips still yields an empty track, so the tracks keep their number and
    // order.
    for (const auto& track : tracks) {
        Track out;
        for (const auto& clip : track.clips) {
            auto item = TRY(build_clip_item(context, clip, section));
            out.clip_items.push_back(std::move(item));
        }
        built.push_back(std::move(out));
    }
    return built;
}

// Two passes are needed, as an item's links may name items on later tracks. Every member gets the
// same list, itself included, with video before audio: a video item A and an audio item B of one
// group both end up with A, B. The item ids must be final by now, since the links copy them.
void link_groups(Sequence& sequence) {
    std::map<std::string, std::vector<Link>> groups;
    const auto collect = [&groups](const std::vector<Track>& tracks, MediaType media_type) {
        for (const auto& track : tracks) {
            for (const auto& item : track.clip_items) {
                if (item.group) {
                    groups[*item.group].push_back(Link{item.id, media_type});
                }
            }
        }
    };
    collect(sequence.video_tracks, MediaType::Video);
    collect(sequence.audio_tracks, MediaType::Audio);
    for (auto* tracks : {&sequence.video_tracks, &sequence.audio_tracks}) {
        for (auto& track : *tracks) {
            for (auto& item : track.clip_items) {
                if (item.group) {
                    // The first pass visited these same items, so the group is always found and
                    // `[]` adds nothing.
                    item.links = groups[*item.group];
                }
            }
        }
    }
}

// Leaves `fd` open on success and on failure; closing it is up to the caller.
std::expected<void, ExportError> write_all(int fd, std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(ExportError{"Failed to write " + quoted(path) + ": " + os_error_text(errno)});
        }
        // `write` may take only part of the text, so the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

namespace {

// A count before the timeline's start is its first frame.
std::optional<std::uint32_t> held(std::int64_t frames) {
    // Checked in 64 bits, before the cast could cut the value down. The maximum itself,
    // 4294967295, is accepted.
    if (frames > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::max<std::int64_t>(frames, 0));
}

}  // namespace

std::optional<std::uint32_t> frames(quorel_time::Ticks t, std::uint32_t timebase) {
    // Stops before a rate of 0 is formed.
    if (timebase == 0) {
        return std::nullopt;
    }
    return held(quorel_time::first_index_from(t, {timebase}));
}

std::optional<std::uint32_t> in_frame(quorel_time::Ticks source_start, quorel_time::Ticks start,
                                      std::uint32_t timebase) {
    if (timebase == 0) {
        return std::nullopt;
    }
    // A clip may start between two frames, and its media has then already run on by the time the
    // first frame shows. At 25 fps, a start of 0.05 s first shows on frame 2, at 0.08 s, so the
    // lead is 0.03 s. A media start of 1 s becomes 1.03 s, which lies in media frame 25.
    const quorel_time::Rate rate{timebase};
    // Less than one frame, and never negative: the first frame starts at or after `start`.
    const quorel_time::Ticks lead = quorel_time::start_of(quorel_time::first_index_from(start, rate), rate) - start;
    // `source_start` may be the end of the tick range: saturate.
    const quorel_time::Ticks shown =
        source_start.value > std::numeric_limits<std::int64_t>::max() - lead.value ? source_start : source_start + lead;
    // This takes the frame a time lies in, where `frames` takes the first one starting at or after
    // it. Rounding up here would skip the media frame that is on show.
    return held(quorel_time::index_at(shown, rate));
}

std::expected<std::string, ExportError> file_url(const std::filesystem::path& path) {
    const auto failed = [&path] {
        return std::unexpected(ExportError{"Failed to convert media path to URL: " + quoted(path)});
    };
    if (!path.has_root_directory()) {
        return failed();
    }
    std::string url = "file://";
    // Empty and "." components are dropped, but ".." is kept as it stands: the path is not
    // resolved.
    for (const auto& component : path.relative_path()) {
        const std::string& bytes = component.native();
        if (bytes.empty() || bytes == ".") {
            continue;
        }
        if (!quorel_sys::is_valid_utf8(bytes)) {
            return failed();
        }
        url += '/';
        // Encoding goes byte by byte, so a character of several bytes gives several escapes: "é"
        // (C3 A9) becomes "%C3%A9".
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            if (needs_escape(byte)) {
                url += fmt::format("%{:02X}", byte);
            } else {
                url += c;
            }
        }
    }
    if (url.size() == std::string_view("file://").size()) {
        url += '/';
    }
    return url;
}

std::expected<std::string, ExportError> document_text(const ExportTimeline& timeline) {
    // Refused up front because `frames` gives none at a timebase of 0, which would be reported as
    // a clip past the last frame, and a timeline without clips would not fail at all.
    if (timeline.frame_rate == 0) {
        return std::unexpected(ExportError{"The timeline cannot be exported at a frame rate of 0"});
    }
    // One context serves both kinds of track, so ids are told apart across the whole document.
    WriteContext context;
    context.timebase = timeline.frame_rate;
    Sequence sequence;
    // Video is built before audio, and the ids are drawn in that order.
    auto video = TRY(build_tracks(context, timeline.video_tracks, MediaType::Video));
    auto audio = TRY(build_tracks(context, timeline.audio_tracks, MediaType::Audio));
    sequence.name = timeline.name;
    sequence.video_tracks = std::move(video);
    sequence.audio_tracks = std::move(audio);
    sequence.width = timeline.width;
    sequence.height = timeline.height;
    // Has to follow both moves above, as it works on the tracks held by the sequence.
    link_groups(sequence);
    // The latest end is found in ticks and rounded once, by the same function as the items' ends,
    // so it equals the largest of them. It stays empty without clips, and the sequence then lasts
    // 0 frames.
    std::optional<quorel_time::Ticks> last_end;
    for (const auto* tracks : {&timeline.video_tracks, &timeline.audio_tracks}) {
        for (const auto& track : *tracks) {
            for (const auto& clip : track.clips) {
                last_end = std::max(last_end.value_or(clip.end), clip.end);
            }
        }
    }
    // Every clip's end was held above.
    sequence.duration = last_end ? frames(*last_end, context.timebase).value_or(0) : 0;

    Xmeml document;
    document.sequences.push_back(std::move(sequence));
    XmlWriter writer;
    document.serialize(context, writer);
    return writer.output();
}

std::expected<void, ExportError> write(ExportTimeline timeline, ExportOptions options) {
    const auto& path = options.exported_project_path;
    // Opened before the text is built, so a path that cannot be created is reported ahead of a
    // fault in the timeline. The process's umask narrows the mode 0666.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(ExportError{"Failed to create " + quoted(path) + ": " + os_error_text(errno)});
    }
    auto text = document_text(timeline);
    std::expected<void, ExportError> written;
    // Neither branch returns, so that the descriptor is closed once whether the text was built and
    // written or not.
    if (text) {
        written = write_all(fd, *text, path);
    } else {
        written = std::unexpected(std::move(text.error()));
    }
    // A close can be the first to report that data did not reach the file, so its failure fails
    // the export. When an earlier step failed, that first error is the one returned.
    if (::close(fd) != 0 && written) {
        return std::unexpected(ExportError{"Failed to write " + quoted(path) + ": " + os_error_text(errno)});
    }
    return written;
}

}  // namespace quorel_export_timeline::fcp7

namespace quorel_export_timeline {

std::string debug_text(const ExportOptions& options) {
    std::string out;
    quorel_json::DebugRecord record(out, "ExportOptions");
    quorel_json::debug_string(record.member("exported_project_path"), options.exported_project_path.native());
    // The enum has a single value, so the name is written without reading the field.
    record.member("format") += "Fcp7";
    record.finish();
    return out;
}

std::expected<void, ExportError> export_timeline(ExportTimeline timeline, ExportOptions options) {
    return fcp7::write(std::move(timeline), std::move(options));
}

}  // namespace quorel_export_timeline
