#include "quorel_export_timeline/fcp7.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fcp7/types.hpp"
#include "quorel_time/ticks.hpp"
#include "xml_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace fcp7 = quorel_export_timeline::fcp7;
using quorel_export_timeline::ExportClip;
using quorel_export_timeline::ExportTimeline;
using quorel_export_timeline::ExportTrack;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Times in seconds, on the tick grid as the store's seconds are read:
// infinities are the ends of the tick range, not-a-number is 0.
ExportClip clip(fs::path path, double start, double end, double source_start = 0.0, double media_duration = 10.0,
                std::optional<std::string> group = std::nullopt) {
    using quorel_time::ticks_from_seconds;
    return ExportClip{std::move(path),           ticks_from_seconds(media_duration),
                      std::move(group),          ticks_from_seconds(source_start),
                      ticks_from_seconds(start), ticks_from_seconds(end)};
}

std::optional<std::uint32_t> frames(double seconds, std::uint32_t timebase) {
    return fcp7::frames(quorel_time::ticks_from_seconds(seconds), timebase);
}

ExportTimeline timeline(std::vector<ExportTrack> video, std::vector<ExportTrack> audio = {}) {
    return ExportTimeline{"P", std::move(video), std::move(audio), 60, 1920, 1080};
}

std::string text_of(const ExportTimeline& value) {
    auto text = fcp7::document_text(value);
    EXPECT_TRUE(text.has_value()) << text.error().message;
    return text.value_or("");
}

// The clip items of a document, each as its text.
std::vector<std::string> clip_items(const std::string& text) {
    std::vector<std::string> items;
    const std::string close = "</clipitem>";
    for (auto at = text.find("<clipitem id=\""); at != std::string::npos; at = text.find("<clipitem id=\"", at)) {
        const auto end = text.find(close, at);
        items.push_back(text.substr(at, end - at + close.size()));
        at = end;
    }
    return items;
}

std::string leaf(const std::string& text, const std::string& name) {
    std::smatch match;
    const std::regex pattern("<" + name + R"(>([^<]*)</)" + name + ">");
    return std::regex_search(text, match, pattern) ? match[1].str() : "<none>";
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / ("quorel-fcp7-" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(Fcp7Document, GoldenDocuments) {
    struct Case {
        const char* golden;
        ExportTimeline value;
    };
    // Two clip items of cam.mp4 show the id scheme: the first file takes the
    // plain name, every later id a drawn number.
    const std::vector<Case> cases = {
        {"no_tracks.xml", timeline({})},
        {"tracks.xml",
         ExportTimeline{"Q & A's <cut>",
                        {ExportTrack{}, ExportTrack{{clip("/v/cam.mp4", 1.5, 4.25, 2.5, 20.0, "g1"),
                                                     clip("/v/cam.mp4", 5.0, 6.0, 0.0, 20.0)}}},
                        {ExportTrack{{clip("/v/My mic.wav", 1.5, 4.25, 2.5, 20.0, "g1")}}},
                        60,
                        1280,
                        720}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        fcp7::seed_ids(7);
        EXPECT_EQ(text_of(c.value), read_file(fs::path(QUOREL_TEST_DATA_DIR) / c.golden));
    }
}

TEST(Fcp7Document, FrameCounts) {
    struct Case {
        double seconds;
        std::uint32_t frames;
    };
    for (const Case& c : {Case{0.0125, 1}, Case{0.0083, 1}, Case{0.0166, 1}, Case{0.0167, 1}, Case{0.0168, 2}, Case{1.5, 90}, Case{-1.0, 0}, Case{0.5 / 60, 1},
                          Case{std::nan(""), 0}, Case{-std::numeric_limits<double>::infinity(), 0},
                          Case{71582788.25, 4294967295u}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(frames(c.seconds, 60), c.frames);
    }
    // Past the last count a frame field holds, and at no frame rate, there is none.
    for (const double seconds : {71582788.26, 1e12, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(frames(seconds, 60), std::nullopt);
    }
    EXPECT_EQ(frames(1.0, 0), std::nullopt);
    EXPECT_EQ(fcp7::in_frame(quorel_time::Ticks{10'000}, quorel_time::Ticks{10'000}, 0), std::nullopt);
    // Every count comes from the seconds, not from the other counts.
    const auto items = clip_items(text_of(timeline({ExportTrack{{clip("/m/a.mp4", 1.5, 4.25, 2.5)}}})));
    ASSERT_EQ(items.size(), 1u);
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"start", "90"}, {"end", "255"}, {"duration", "165"}, {"in", "150"}, {"out", "315"}}) {
        EXPECT_EQ(leaf(items[0], name), value) << name;
    }
    const auto near_zero = text_of(timeline({ExportTrack{{clip("/m/a.mp4", 0.0125, 1.0), clip("/m/b.mp4", 0.0083, 1.0)}}}));
    const auto near = clip_items(near_zero);
    ASSERT_EQ(near.size(), 2u);
    EXPECT_EQ(leaf(near[0], "start"), "1");
    EXPECT_EQ(leaf(near[1], "start"), "1");
    // The sequence lasts until the latest end of any track.
    EXPECT_EQ(leaf(text_of(timeline({ExportTrack{{clip("/m/a.mp4", 0, 1)}}}, {ExportTrack{{clip("/m/b.wav", 0, 2)}}})),
                   "duration"),
              "120");
}

// Start, end and in are rounded as the video is rendered: a frame shows what
// is there at its start. The lengths follow from them, so an editor never
// sees a speed change or a clip whose length disagrees with its place.
TEST(Fcp7Document, ClipItemsAddUpOnTheFrameGrid) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    struct Case {
        double start, end, source_start;
        std::uint32_t start_frames, end_frames, duration, in, out;
    };
    const Case cases[] = {
        {1.5, 4.25, 2.5, 90, 255, 165, 150, 315},
        // Frame 1 (from 0.01667 s) is the first to show the clip; the media
        // is then at 0.0209 s, within its frame 1.
        {0.0083, 0.51, 0.0125, 1, 31, 30, 1, 31},
        {0.01, 0.02, 0.0, 1, 2, 1, 0, 1},
        // Shorter than a frame: inside one it is never shown; from a frame's
        // start it is.
        {0.0083, 0.0125, 0.0, 1, 1, 0, 0, 0},
        {2.0, 2.004, 0.0083, 120, 121, 1, 0, 1},
        {2.0, 2.004, 0.0168, 120, 121, 1, 1, 2},
        // An end before the start is no negative length.
        {3.0, 2.0, 1.0, 180, 120, 0, 60, 60},
        // Up to the last frame a count holds, exactly.
        {71582788.0, 71582788.25, 0.0, 4294967280u, 4294967295u, 15, 0, 15},
        {0.0, 2.0, 71582786.25, 0, 120, 120, 4294967175u, 4294967295u},
        // Times before the timeline's start are its first frame, however far.
        {-kInfinity, 1.0, 2.0, 0, 60, 60, 120, 180},
        {-1e300, 1.0, -kInfinity, 0, 60, 60, 0, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " to " << c.end << " from " << c.source_start);
        const auto items = clip_items(text_of(timeline({ExportTrack{{clip("/m/a.mp4", c.start, c.end, c.source_start)}}})));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(leaf(items[0], "start"), std::to_string(c.start_frames));
        EXPECT_EQ(leaf(items[0], "end"), std::to_string(c.end_frames));
        EXPECT_EQ(leaf(items[0], "duration"), std::to_string(c.duration));
        EXPECT_EQ(leaf(items[0], "in"), std::to_string(c.in));
        EXPECT_EQ(leaf(items[0], "out"), std::to_string(c.out));
    }
    // Over a sweep of times off the frame grid the two lengths always agree.
    std::vector<ExportClip> sweep;
    for (int k = 0; k < 400; ++k) {
        const double start = k * 0.0071;
        sweep.push_back(clip("/m/a.mp4", start, start + 0.0013 * (k % 37), 0.0047 * (k % 53)));
    }
    for (const auto& item : clip_items(text_of(timeline({ExportTrack{sweep}})))) {
        const auto number = [&item](const char* name) { return std::stol(leaf(item, name)); };
        EXPECT_EQ(number("out") - number("in"), number("end") - number("start")) << item;
        EXPECT_EQ(number("duration"), number("end") - number("start")) << item;
    }
}

// A frame field holds 2^32 - 1 frames (828 days at 60 fps): a clip that
// reaches past it would get another length or none, so the export fails and
// names the clip and the position.
TEST(Fcp7Document, WhatTheFileCannotHoldIsRefused) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const std::string limit = "is past the last frame a timeline file holds (frame 4294967295 at 60 fps)";
    struct Case {
        ExportTimeline value;
        std::string message;
    };
    const Case cases[] = {
        {timeline({ExportTrack{{clip("/m/a.mp4", 71582788.0, 71582789.0)}}}),
         "The clip of a.mp4 cannot be exported: its end (71582789 s) " + limit},
        {timeline({}, {ExportTrack{{clip("/m/a.wav", 1e12, 1e12 + 1)}}}),
         "The clip of a.wav cannot be exported: its start (1000000000000 s) " + limit},
        // Times beyond the tick range are its end, and named so.
        {timeline({ExportTrack{{clip("/m/a.mp4", 0.0, kInfinity)}}}),
         "The clip of a.mp4 cannot be exported: its end (922337203685477.6 s) " + limit},
        {timeline({ExportTrack{{clip("/m/a.mp4", 0.0, 1.0, 0.0, 1e9)}}}),
         "The clip of a.mp4 cannot be exported: its media's length (1000000000 s) " + limit},
        {timeline({ExportTrack{{clip("/m/a.mp4", 0.0, 1.0, 1e300)}}}),
         "The clip of a.mp4 cannot be exported: its start in its media (922337203685477.6 s) " + limit},
        // Each position fits, but the media's end does not.
        {timeline({ExportTrack{{clip("/m/a.mp4", 0.0, 2.0, 71582787.0)}}}),
         "The clip of a.mp4 cannot be exported: its end in its media (71582789 s) " + limit},
        {ExportTimeline{"P", {ExportTrack{{clip("/m/a.mp4", 0.0, 1.0)}}}, {}, 0, 1920, 1080},
         "The timeline cannot be exported at a frame rate of 0"},
        {ExportTimeline{"P", {}, {}, 0, 1920, 1080}, "The timeline cannot be exported at a frame rate of 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto text = fcp7::document_text(c.value);
        ASSERT_FALSE(text.has_value()) << *text;
        EXPECT_EQ(text.error().message, c.message);
    }
    // A still's media length is no count of frames: it is written as 1.
    const auto still = clip_items(text_of(timeline({ExportTrack{{clip("/m/a.png", 0.0, 1.0, 0.0, 1e12)}}})));
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(leaf(still[0].substr(still[0].find("<file ")), "duration"), "1");
}

TEST(Fcp7Document, StillsLastOneFrameOnVideoTracksOnly) {
    const auto text = text_of(timeline({ExportTrack{{clip("/m/still.png", 0, 1, 0, 5), clip("/m/still.PNG", 1, 2, 0, 5),
                                                     clip("/m/.png", 2, 3, 0, 5)}}},
                                       {ExportTrack{{clip("/m/still.png", 0, 1, 0, 5)}}}));
    const auto items = clip_items(text);
    ASSERT_EQ(items.size(), 4u);
    const auto file_duration = [](const std::string& item) {
        return leaf(item.substr(item.find("<file ")), "duration");
    };
    EXPECT_EQ(file_duration(items[0]), "1");
    // The rule is case-sensitive, and a leading dot starts no extension.
    EXPECT_EQ(file_duration(items[1]), "300");
    EXPECT_EQ(file_duration(items[2]), "300");
    EXPECT_EQ(file_duration(items[3]), "300");
    EXPECT_NE(items[3].find("<sourcetrack>\n"), std::string::npos);
    EXPECT_EQ(leaf(items[3], "trackindex"), "1");
    EXPECT_EQ(items[0].find("<sourcetrack>"), std::string::npos);
}

TEST(Fcp7Document, GroupedClipItemsLinkTheirWholeGroup) {
    const auto text = text_of(timeline({ExportTrack{{clip("/m/cam.mp4", 0, 1, 0, 5, "g")}},
                                        ExportTrack{{clip("/m/screen.mp4", 0, 1, 0, 5, "g"), clip("/m/x.mp4", 1, 2)}}},
                                       {ExportTrack{{clip("/m/mic.wav", 0, 1, 0, 5, "g")}}}));
    const auto items = clip_items(text);
    ASSERT_EQ(items.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& item : items) {
        ids.push_back(item.substr(14, item.find('"', 14) - 14));
    }
    for (const std::size_t grouped : {0u, 1u, 3u}) {
        const auto& item = items[grouped];
        EXPECT_EQ(count_of(item, "<link>"), 3u) << item;
        EXPECT_EQ(count_of(item, "<mediatype>video</mediatype>\n"), 2u) << item;
        for (const std::size_t linked : {0u, 1u, 3u}) {
            const std::string ref = "<linkclipref>" + ids[linked] + "</linkclipref>";
            EXPECT_NE(item.find(ref), std::string::npos) << ref << " in " << item;
        }
    }
    EXPECT_EQ(count_of(items[2], "<link>"), 0u);
    // Every id of the document is unique, file ids and clip-item ids alike.
    const std::regex id(R"re(id="([^"]*)")re");
    std::set<std::string> seen;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(seen.insert((*it)[1].str()).second) << (*it)[1].str();
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Fcp7Document, FileUrls) {
    struct Case {
        const char* path;
        const char* url;
    };
    for (const Case& c : {Case{"/home/u/My Take.mp4", "file:///home/u/My%20Take.mp4"},
                          Case{"/a/\"#%<>?`{}|;=@&'.mp4", "file:///a/%22%23%25%3C%3E%3F%60%7B%7D|;=@&'.mp4"},
                          Case{"/a/\x01\x7f\xc3\xa9.mp4", "file:///a/%01%7F%C3%A9.mp4"},
                          Case{"/a//./b/", "file:///a/b"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fcp7::file_url(c.path).value(), c.url);
    }
    for (const char* path : {"take.mp4", "a/take.mp4", "/a/\xff.mp4"}) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(fcp7::file_url(path).has_value());
    }
    const auto relative = fcp7::document_text(timeline({ExportTrack{{clip("m/take.mp4", 0, 1)}}}));
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().message, "Failed to convert media path to URL: \"m/take.mp4\"");
}

TEST(Fcp7Document, ClipsWithoutAFileNameEndTheExport) {
    for (const char* path : {"/", "/m/..", ""}) {
        SCOPED_TRACE(path);
        const auto text = fcp7::document_text(timeline({ExportTrack{{clip("/m/a.mp4", 0, 1), clip(path, 1, 2)}}}));
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().message, "Clip media has no file name");
    }
}

TEST(Fcp7Document, IdsRunOutAfterAThousandTakenDraws) {
    fcp7::WriteContext context;
    for (int n = 0; n <= 99999; ++n) {
        context.ids.insert("a.mp4_" + std::to_string(n));
    }
    EXPECT_EQ(fcp7::generate_unique_id(context, "a.mp4").value(), "a.mp4");
    const auto exhausted = fcp7::generate_unique_id(context, "a.mp4");
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error().message, "Failed to generate a unique ID for a.mp4");
    context.ids.erase("a.mp4_5");
    fcp7::seed_ids(1);
    // A free number is found again: draws cover the whole range.
    bool found = false;
    for (int round = 0; round < 200 && !found; ++round) {
        auto id = fcp7::generate_unique_id(context, "a.mp4");
        found = id.has_value();
        if (found) {
            EXPECT_EQ(*id, "a.mp4_5");
        }
    }
    EXPECT_TRUE(found);
}

TEST(Fcp7Write, WritesAWellFormedFileAndReportsFailures) {
    TempDir dir;
    const auto file = dir.path() / "project.xml";
    std::ofstream(file) << "old content that is longer than nothing at all";
    const auto value = timeline({ExportTrack{{clip("/m/a & b.mp4", 0, 1, 0, 5, "g")}}},
                                {ExportTrack{{clip("/m/a & b.wav", 0, 1, 0, 5, "g")}}});
    fcp7::seed_ids(7);
    ASSERT_TRUE(quorel_export_timeline::export_timeline(value, {file}).has_value());
    const auto text = read_file(file);
    // Written by hand, not by the writer: the whole file, the old content
    // gone, the links of the group on both sides, no line feed at the end.
    EXPECT_EQ(text, read_file(fs::path(QUOREL_TEST_DATA_DIR) / "linked_pair.xml"));
    const std::string lint = "xmllint --noout '" + file.string() + "'";
    EXPECT_EQ(std::system(lint.c_str()), 0) << lint;

    const auto missing = quorel_export_timeline::export_timeline(value, {dir.path() / "no" / "project.xml"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "Failed to create \"" + (dir.path() / "no" / "project.xml").string() +
                  "\": No such file or directory (os error 2)");
    // The file is made before the document: a timeline that cannot be
    // written leaves it empty.
    const auto failed = quorel_export_timeline::export_timeline(timeline({ExportTrack{{clip("rel.mp4", 0, 1)}}}), {file});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(Fcp7Xml, KeepsOnlyWhatXmlCanHold) {
    using namespace std::string_literals;
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a\x01" "b\x0b\x0c"s, "a" + fffd + "b" + fffd + fffd},
        {"nul\0end"s, "nul" + fffd + "end"},
        {"\x7f\t\n\r kept", "\x7f\t\n\r kept"},
        // A lead byte without its continuation, an overlong form, a
        // surrogate, a code point beyond U+10FFFF, a lone continuation.
        {"caf\xc3 x", "caf" + fffd + " x"},
        {"\xc0\x9e", fffd + fffd},
        {"\xed\xa0\x80", fffd + fffd + fffd},
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\x80", fffd},
        {"trunc\xe2\x82", "trunc" + fffd + fffd},
        // The two noncharacters XML excludes; their neighbours stay.
        {"\xef\xbf\xbe\xef\xbf\xbf", fffd + fffd},
        {"\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x9f\x8e\xac\xf4\x8f\xbf\xbf caf\xc3\xa9",
         "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x9f\x8e\xac\xf4\x8f\xbf\xbf caf\xc3\xa9"},
        {"<&'\">\x01", "&lt;&amp;&apos;&quot;&gt;" + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        quorel_export_timeline::XmlWriter writer;
        writer.start("e", {{"id", c.in}});
        writer.text(c.in);
        writer.end();
        EXPECT_EQ(writer.output(), "<e id=\"" + c.out + "\">" + c.out + "</e>");
    }
}

TEST(Fcp7Write, HostileNamesGiveAWellFormedDocument) {
    using namespace std::string_literals;
    TempDir dir;
    const auto file = dir.path() / "project.xml";
    // Project names are typed by users; media names come from the file
    // system, where anything but a slash and a NUL may stand.
    const std::vector<std::string> project_names = {"ctl\x01\x0b\x0c"s, "nul\0"s, "caf\xc3 x", "\xc0\x9e", "\xef\xbf\xbf"};
    const std::vector<std::string> media_names = {"a\x01.mp4", "b\x0b\x1f.mp4", "c\xef\xbf\xbe.mp4", "d\x7f.mp4"};
    for (const auto& project : project_names) {
        SCOPED_TRACE(testing::PrintToString(project));
        ExportTrack video;
        ExportTrack audio;
        for (const auto& media : media_names) {
            video.clips.push_back(clip("/m/" + media, 0, 1, 0, 5, media));
            audio.clips.push_back(clip("/m/" + media + ".wav", 0, 1, 0, 5, media));
        }
        ExportTimeline value{project, {video}, {audio}, 60, 1920, 1080};
        ASSERT_TRUE(quorel_export_timeline::export_timeline(value, {file}).has_value());
        const std::string lint = "xmllint --noout '" + file.string() + "' 2>&1";
        EXPECT_EQ(std::system(lint.c_str()), 0) << read_file(file);
    }
    const auto text = read_file(file);
    EXPECT_NE(text.find("<file id=\"a\xEF\xBF\xBD.mp4\">"), std::string::npos);
    EXPECT_NE(text.find("<name>b\xEF\xBF\xBD\xEF\xBF\xBD.mp4</name>"), std::string::npos);
    // Only the names are replaced: the file URL still names the real file.
    EXPECT_NE(text.find("<pathurl>file:///m/a%01.mp4</pathurl>"), std::string::npos);
}

TEST(Fcp7Write, OptionsInTheirDebugForm) {
    EXPECT_EQ(quorel_export_timeline::debug_text({"/x/project.xml"}),
              R"(ExportOptions { exported_project_path: "/x/project.xml", format: Fcp7 })");
}

}  // namespace
