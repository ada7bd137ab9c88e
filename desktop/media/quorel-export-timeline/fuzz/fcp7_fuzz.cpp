// Timelines from text through the Final Cut Pro 7 writer. An input is lines:
//   rate <frames per second>
//   name <the rest of the line>
//   v<track> <path> <media length> <start in media> <start> <end> [group]
//   a<track> ... (the same, on an audio track)
// with times in seconds as `from_chars` reads them (inf, nan, 1e300 too),
// on the tick grid as the store's seconds are read.
// Beside what the sanitizers see, a document must hold what it says: a clip
// whose lengths on the timeline and in its media differ, or a position
// past what a frame field holds written instead of refused, is a fault.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_export_timeline/fcp7.hpp"
#include "quorel_time/ticks.hpp"

namespace {

using quorel_export_timeline::ExportClip;
using quorel_export_timeline::ExportTimeline;
using quorel_export_timeline::ExportTrack;

constexpr std::size_t kTracks = 4;

[[noreturn]] void fault(const std::string& what, std::string_view document) {
    std::fprintf(stderr, "%s\n%.*s\n", what.c_str(), static_cast<int>(document.size()), document.data());
    std::abort();
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        const auto end = line.find(' ');
        out.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return out;
}

std::optional<double> seconds(std::string_view word) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size()) {
        return std::nullopt;
    }
    return value;
}

void add_clip(ExportTimeline& timeline, std::string_view kind, const std::vector<std::string_view>& line) {
    if (kind.size() != 2 || kind[1] < '0' || kind[1] >= static_cast<char>('0' + kTracks) || line.size() < 6) {
        return;
    }
    const auto media_duration = seconds(line[2]);
    const auto source_start = seconds(line[3]);
    const auto start = seconds(line[4]);
    const auto end = seconds(line[5]);
    if (!media_duration || !source_start || !start || !end) {
        return;
    }
    auto& tracks = kind[0] == 'v' ? timeline.video_tracks : timeline.audio_tracks;
    const std::size_t track = static_cast<std::size_t>(kind[1] - '0');
    if (tracks.size() <= track) {
        tracks.resize(track + 1);
    }
    std::optional<std::string> group;
    if (line.size() > 6) {
        group = std::string(line[6]);
    }
    using quorel_time::ticks_from_seconds;
    tracks[track].clips.push_back(ExportClip{std::string(line[1]), ticks_from_seconds(*media_duration),
                                             std::move(group), ticks_from_seconds(*source_start),
                                             ticks_from_seconds(*start), ticks_from_seconds(*end)});
}

ExportTimeline timeline_of(std::string_view input) {
    ExportTimeline timeline{"fuzz", {}, {}, 60, 1920, 1080};
    while (!input.empty()) {
        const auto newline = input.find('\n');
        const std::string_view line = input.substr(0, newline);
        input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
        const auto parts = words(line);
        if (parts.empty()) {
            continue;
        }
        if (parts[0] == "rate" && parts.size() == 2) {
            std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), timeline.frame_rate);
        } else if (parts[0] == "name") {
            timeline.name = std::string(line.substr(std::min(line.size(), line.find("name") + 5)));
        } else if (parts[0].starts_with('v') || parts[0].starts_with('a')) {
            add_clip(timeline, parts[0], parts);
        }
    }
    return timeline;
}

// The number in the first <`name`> element at or after `from`.
std::int64_t number(std::string_view document, std::size_t from, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const auto at = document.find(open, from);
    if (at == std::string_view::npos) {
        fault("No <" + std::string(name) + "> in a clip item", document);
    }
    std::int64_t value = -1;
    const char* digits = document.data() + at + open.size();
    std::from_chars(digits, document.data() + document.size(), value);
    return value;
}

void check_document(const ExportTimeline& timeline, std::string_view document) {
    // Clearly past the last count of a frame field (2^32 - 1), whatever the
    // rounding to the tick grid: such a clip cannot have been written.
    const double last = 4294967297.0 / timeline.frame_rate;
    for (const auto* tracks : {&timeline.video_tracks, &timeline.audio_tracks}) {
        for (const auto& track : *tracks) {
            for (const auto& clip : track.clips) {
                const auto seconds = [](quorel_time::Ticks t) { return quorel_time::seconds(t); };
                if (seconds(clip.start) >= last || seconds(clip.end) >= last || seconds(clip.source_start) >= last) {
                    fault("A clip past the last frame was written", document);
                }
            }
        }
    }
    std::int64_t latest_end = 0;
    for (auto at = document.find("<clipitem id="); at != std::string_view::npos;
         at = document.find("<clipitem id=", at + 1)) {
        // The clip item's own duration comes before its file's.
        const auto duration = number(document, at, "duration");
        const auto start = number(document, at, "start");
        const auto end = number(document, at, "end");
        const auto in = number(document, at, "in");
        const auto out = number(document, at, "out");
        if (duration != (end > start ? end - start : 0) || out - in != duration) {
            fault("A clip item whose lengths disagree", document);
        }
        latest_end = std::max(latest_end, end);
    }
    if (number(document, 0, "duration") != latest_end) {
        fault("The sequence does not end with its last clip", document);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ExportTimeline timeline = timeline_of({reinterpret_cast<const char*>(data), size});
    const auto document = quorel_export_timeline::fcp7::document_text(timeline);
    if (!document) {
        if (document.error().message.empty()) {
            fault("An export failed without a message", "");
        }
        return 0;
    }
    if (timeline.frame_rate == 0) {
        fault("A timeline at a frame rate of 0 was written", *document);
    }
    check_document(timeline, *document);
    return 0;
}
