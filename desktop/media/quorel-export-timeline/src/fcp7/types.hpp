#pragma once

// The xmeml document as records, complete before any XML is written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quorel_export_timeline/export_timeline.hpp"
#include "xml_writer.hpp"

namespace quorel_export_timeline::fcp7 {

enum class MediaType : std::uint8_t { Video, Audio };

struct Link {
    std::string clip_ref;
    MediaType media_type = MediaType::Video;
};

// Every clip item carries a complete file element of its own.
struct File {
    std::string id;
    std::string name;
    std::string pathurl;
    std::uint32_t duration = 0;
};

struct ClipItem {
    std::string id;
    std::string name;
    File file;
    // Itself included, when it has a group.
    std::vector<Link> links;
    std::optional<std::string> group;
    std::uint32_t duration = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t in = 0;
    std::uint32_t out = 0;
    bool enabled = true;
};

struct Track {
    std::vector<ClipItem> clip_items;
    bool enabled = true;
    bool locked = false;
};

struct Sequence {
    std::string name;
    std::uint32_t duration = 0;
    std::vector<Track> video_tracks;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Track> audio_tracks;
};

struct WriteContext {
    // File ids and clip-item ids of the whole document share one namespace.
    std::unordered_set<std::string> ids;
    std::uint32_t timebase = 60;
};

// `base` while it is free, else `base` + "_" + a random number from 0 to
// 99999; fails after 1000 taken draws.
std::expected<std::string, ExportError> generate_unique_id(WriteContext& context, std::string_view base);

struct Xmeml {
    std::vector<Sequence> sequences;

    void serialize(const WriteContext& context, XmlWriter& writer) const;
};

}  // namespace quorel_export_timeline::fcp7
