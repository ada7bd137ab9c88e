/*
 * Writes the records of a timeline document as nested XML and hands out the ids those records
 * carry. Serializing walks down from document to sequence, track, clip item and file, passing one
 * read-only context, whose timebase goes into each rate element, and one writer that collects the
 * text. Ids are settled beforehand, in a context that is still writable, because the serializers
 * only copy them. XmlWriter::end() takes no name and closes the innermost open element, so each
 * function must end exactly what it starts.
 */
#include "fcp7/types.hpp"

#include <random>

#include "quorel_export_timeline/fcp7.hpp"

namespace quorel_export_timeline::fcp7 {
namespace {

std::mt19937_64& id_generator() {
    // One engine per thread, so drawing needs no lock. The first 32-bit draw is widened before the
    // shift, since shifting a 32-bit value by 32 is undefined.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) | device();
    }()};
    return generator;
}

void write_text(XmlWriter& writer, std::string_view name, std::string_view value) { writer.element(name, value); }
void write_u32(XmlWriter& writer, std::string_view name, std::uint32_t value) {
    writer.element(name, std::to_string(value));
}
void write_bool(XmlWriter& writer, std::string_view name, bool value) { writer.element(name, value ? "TRUE" : "FALSE"); }

void write_rate(const WriteContext& context, XmlWriter& writer) {
    writer.start("rate");
    write_u32(writer, "timebase", context.timebase);
    write_bool(writer, "ntsc", false);
    writer.end();
}

void serialize_file(const File& file, const WriteContext& context, XmlWriter& writer) {
    writer.start("file", {{"id", file.id}});
    write_text(writer, "name", file.name);
    write_u32(writer, "duration", file.duration);
    write_text(writer, "pathurl", file.pathurl);
    write_rate(context, writer);
    writer.end();
}

// The section comes from the track list being walked, as a clip item doesn't record its own. Links
// carry a media type each because a group can span video and audio.
void serialize_clip_item(const ClipItem& item, MediaType section, const WriteContext& context, XmlWriter& writer) {
    writer.start("clipitem", {{"id", item.id}});
    write_text(writer, "name", item.name);
    write_u32(writer, "duration", item.duration);
    write_u32(writer, "start", item.start);
    write_u32(writer, "end", item.end);
    write_rate(context, writer);
    write_bool(writer, "enabled", item.enabled);
    write_u32(writer, "in", item.in);
    write_u32(writer, "out", item.out);
    serialize_file(item.file, context, writer);
    if (section == MediaType::Audio) {
        writer.start("sourcetrack");
        write_text(writer, "mediatype", "audio");
        write_u32(writer, "trackindex", 1);
        writer.end();
    }
    for (const auto& link : item.links) {
        writer.start("link");
        write_text(writer, "linkclipref", link.clip_ref);
        write_text(writer, "mediatype", link.media_type == MediaType::Video ? "video" : "audio");
        writer.end();
    }
    writer.end();
}

void serialize_track(const Track& track, MediaType section, const WriteContext& context, XmlWriter& writer) {
    writer.start("track");
    for (const auto& item : track.clip_items) {
        serialize_clip_item(item, section, context, writer);
    }
    write_bool(writer, "enabled", track.enabled);
    write_bool(writer, "locked", track.locked);
    writer.end();
}

void serialize_sequence(const Sequence& sequence, const WriteContext& context, XmlWriter& writer) {
    writer.start("sequence");
    write_text(writer, "name", sequence.name);
    write_u32(writer, "duration", sequence.duration);
    write_rate(context, writer);
    writer.start("media");
    writer.start("video");
    for (const auto& track : sequence.video_tracks) {
        serialize_track(track, MediaType::Video, context, writer);
    }
    writer.start("format");
    writer.start("samplecharacteristics");
    write_u32(writer, "width", sequence.width);
    write_u32(writer, "height", sequence.height);
    write_text(writer, "pixelaspectratio", "square");
    write_rate(context, writer);
    // Closes samplecharacteristics, format and video, so that audio becomes a sibling of video
    // inside media.
    writer.end();
    writer.end();
    writer.end();
    writer.start("audio");
    for (const auto& track : sequence.audio_tracks) {
        serialize_track(track, MediaType::Audio, context, writer);
    }
    writer.end();
    writer.end();
    writer.end();
}

}  // namespace

// Reseeds the calling thread's engine only. Ids repeat only if the same bases are then requested
// in the same order against the same set.
void seed_ids(std::uint64_t seed) { id_generator().seed(seed); }

std::expected<std::string, ExportError> generate_unique_id(WriteContext& context, std::string_view base) {
    // The insert is both test and reservation: a second request for "a.mp4" fails here and gets,
    // on a draw of 5, "a.mp4_5".
    if (context.ids.emplace(base).second) {
        return std::string(base);
    }
    std::uniform_int_distribution<std::uint32_t> draw(0, 99999);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string candidate = std::string(base) + "_" + std::to_string(draw(id_generator()));
        if (context.ids.insert(candidate).second) {
            return candidate;
        }
    }
    // Can also happen while numbers are free: with a single one left, 1000 draws from 100000 find
    // it about 1% of the time.
    return std::unexpected(ExportError{"Failed to generate a unique ID for " + std::string(base)});
}

void Xmeml::serialize(const WriteContext& context, XmlWriter& writer) const {
    // Needs an empty writer, as the declaration is appended without a line break or indentation.
    writer.declaration();
    writer.doctype("xmeml");
    writer.start("xmeml", {{"version", "5"}});
    for (const auto& sequence : sequences) {
        serialize_sequence(sequence, context, writer);
    }
    writer.end();
}

}  // namespace quorel_export_timeline::fcp7
