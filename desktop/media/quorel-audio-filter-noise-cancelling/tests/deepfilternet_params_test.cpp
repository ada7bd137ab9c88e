/*
 * Tests how a DeepFilterNet model archive and its INI config are read. The helpers build tar and
 * gzip data in memory with libarchive, so each case states its members inline and no fixture files
 * are needed. extract_models turns those bytes into parameters or an error, and the DfArchive
 * tests check contents, error texts and captured log lines. The DfIni tests feed
 * IniDocument::parse directly.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_audio_filter_noise_cancelling/deepfilternet/ini.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/params.hpp"
#include "quorel_log_testing/capture.hpp"

namespace deepfilternet_params_test {

using quorel_audio_filter_noise_cancelling::deepfilternet::extract_models;
using quorel_audio_filter_noise_cancelling::deepfilternet::IniDocument;

using Bytes = std::vector<std::uint8_t>;

// One entry of a test archive, written in list order. The path is stored as given, so tests can
// use odd separators and repeated names.
struct Member {
    std::string path;
    std::string content;
    bool folder = false;
};

// A tar archive of the members, gzip-compressed unless told otherwise.
Bytes make_archive(const std::vector<Member>& members, bool gzip = true) {
    archive* writer = archive_write_new();
    if (gzip) {
        archive_write_add_filter_gzip(writer);
    }
    archive_write_set_format_pax_restricted(writer);
    // Fixed room of 1 MiB for the finished archive. The members of 16 MiB used below fit only
    // because one repeated byte compresses to very little.
    std::vector<char> buffer(1 << 20);
    std::size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(writer, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
    for (const Member& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.path.c_str());
        archive_entry_set_filetype(entry, member.folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
        // Folders and empty files consist of a header alone.
        if (!member.content.empty()) {
            archive_write_data(writer, member.content.data(), member.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes out the last blocks and the end of the gzip stream, so used holds the full
    // size only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

// The raw format stores the single entry's content without any tar header, which yields a valid
// gzip stream holding plain text.
Bytes gzip_of(std::string_view text) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_raw(writer);
    std::vector<char> buffer(1 << 16);
    std::size_t used = 0;
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    archive_write_data(writer, text.data(), text.size());
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

using Log = std::vector<quorel_log::testing::CapturedLine>;

// The messages of one level among the lines logged since the last take.
std::vector<std::string> messages_at(const Log& log, quorel_log::Level level) {
    std::vector<std::string> messages;
    for (const auto& line : log) {
        if (line.level == level) {
            // Checks the log target along the way, so each message a test compares must also come
            // from the enhancer's target.
            EXPECT_EQ(line.target, "quorel_audio_filter_noise_cancelling::deepfilternet::enhancer");
            messages.push_back(line.message);
        }
    }
    return messages;
}

class DfArchive : public testing::Test {
protected:
    // The captured log outlives a test, so lines left by an earlier one are discarded first.
    void SetUp() override { quorel_log::testing::captured_log().take(); }
};

TEST_F(DfArchive, MembersInAFolderLoadLikeBareOnes) {
    // Covers three ways of naming a folder: a slash, a backslash and a leading dot. The folder
    // entry itself matches no known member, so it is the one item warned about.
    const auto params = extract_models(make_archive({
        {"model/", "", true},
        {"model/enc.onnx", "ENC"},
        {"model/erb_dec.onnx", "ERB"},
        {"model\\df_dec.onnx", "DF"},
        {"./config.ini", "[df]\nsr = 48000\n[train]\nmodel = deepfilternet3\n"},
        {"model/version.txt", "DeepFilterNet3_onnx\n"},
    }));
    ASSERT_TRUE(params) << params.error().text();
    EXPECT_EQ(params->enc, bytes_of("ENC"));
    EXPECT_EQ(params->erb_dec, bytes_of("ERB"));
    EXPECT_EQ(params->df_dec, bytes_of("DF"));
    // The pointer is asserted first because the next line dereferences it.
    ASSERT_NE(params->config.get("df", "sr"), nullptr);
    EXPECT_EQ(*params->config.get("df", "sr"), "48000");
    EXPECT_EQ(*params->config.get("train", "model"), "deepfilternet3");
    const Log log = quorel_log::testing::captured_log().take();
    EXPECT_EQ(messages_at(log, quorel_log::Level::Warn),
              std::vector<std::string>{"Found non-matching item in model tar file: \"model/\""});
    // The version text is logged as stored, with its trailing newline.
    EXPECT_EQ(messages_at(log, quorel_log::Level::Debug),
              std::vector<std::string>{"Loading model with id: DeepFilterNet3_onnx\n"});
}

TEST_F(DfArchive, NamesMatchWholeLastComponentsOnly) {
    // A longer name that merely ends in enc.onnx and one in capitals both fail to match, so the
    // folder's copy is the only encoder. Of two configs the later one wins, unlike networks, where
    // a second one is an error.
    const auto params = extract_models(make_archive({
        {"my_enc.onnx", "no"},
        {"ENC.ONNX", "no"},
        {"notes.txt", "hello"},
        {"a/enc.onnx", "first"},
        {"config.ini", "[df]\nsr = 1\n"},
        {"config.ini", "[df]\nsr = 2\n"},
    }));
    ASSERT_TRUE(params) << params.error().text();
    EXPECT_EQ(params->enc, bytes_of("first"));
    EXPECT_EQ(*params->config.get("df", "sr"), "2");
    // Missing members leave their buffers empty; no version, no id line.
    EXPECT_TRUE(params->erb_dec.empty());
    EXPECT_TRUE(params->df_dec.empty());
    const Log log = quorel_log::testing::captured_log().take();
    EXPECT_EQ(messages_at(log, quorel_log::Level::Warn),
              (std::vector<std::string>{"Found non-matching item in model tar file: \"my_enc.onnx\"",
                                        "Found non-matching item in model tar file: \"ENC.ONNX\"",
                                        "Found non-matching item in model tar file: \"notes.txt\""}));
    EXPECT_TRUE(messages_at(log, quorel_log::Level::Debug).empty());
}

// A small archive may unpack to gigabytes, and two networks of one name
// leave no network to choose: neither is read.
TEST_F(DfArchive, ANetworkFoundTwiceOrLargerThanAnyModelIsRefused) {
    // 16777216 bytes for each network and 65536 for each text member, the figures that the
    // expected messages spell out.
    constexpr std::size_t kNetworkLimit = 16 * 1024 * 1024;
    constexpr std::size_t kTextLimit = 64 * 1024;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // The size cases exceed their limit by a single byte. Network errors stand alone, while config
    // and version errors are prefixed with the step that failed.
    const std::vector<Case> cases{
        {"two encoders", make_archive({{"a/enc.onnx", "first"}, {"b/enc.onnx", "second"}}),
         "The model file holds enc.onnx more than once"},
        {"two DF decoders", make_archive({{"df_dec.onnx", "1"}, {"enc.onnx", "E"}, {"df_dec.onnx", "2"}}),
         "The model file holds df_dec.onnx more than once"},
        {"a network past the limit", make_archive({{"erb_dec.onnx", std::string(kNetworkLimit + 1, '\0')}}),
         "erb_dec.onnx in the model file is larger than 16777216 bytes"},
        {"a config past the limit", make_archive({{"config.ini", std::string(kTextLimit + 1, ' ')}}),
         "Could not load config from tar file.: config.ini in the model file is larger than 65536 bytes"},
        {"a version past the limit", make_archive({{"version.txt", std::string(kTextLimit + 1, 'v')}}),
         "Could not read version.txt: version.txt in the model file is larger than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Proves that the archive itself is small, so the refusal must come from the unpacked
        // size.
        ASSERT_LT(c.bytes.size(), 1U << 20);
        const auto params = extract_models(c.bytes);
        ASSERT_FALSE(params);
        EXPECT_EQ(params.error().text(), c.error);
    }
    // A member of exactly the limit is accepted, which fixes the bound as inclusive.
    const auto at_limit = extract_models(make_archive({{"enc.onnx", std::string(kNetworkLimit, '\0')}}));
    ASSERT_TRUE(at_limit) << at_limit.error().text();
    EXPECT_EQ(at_limit->enc.size(), kNetworkLimit);
}

// Missing members are no error at this stage: the config is then empty and the network buffers
// have no bytes. The same goes for an archive without entries.
TEST_F(DfArchive, ArchivesWithoutConfigOrNetworksStillRead) {
    const auto params = extract_models(make_archive({{"enc.onnx", "E"}}));
    ASSERT_TRUE(params);
    EXPECT_TRUE(params->config.empty());
    const auto empty_archive = extract_models(make_archive({}));
    ASSERT_TRUE(empty_archive);
    EXPECT_TRUE(empty_archive->enc.empty());
}

TEST_F(DfArchive, DamagedArchivesAndConfigsAreRefused) {
    const Bytes good = make_archive({{"enc.onnx", std::string(5000, 'x')}, {"config.ini", "[df]\nsr = 1\n"}});
    // Half of the compressed bytes, so the gzip stream ends early.
    Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    struct Case {
        const char* name;
        Bytes bytes;
        std::string_view message;
    };
    // The first five fail before any member is read: gzip compression is required, and what it
    // unpacks to must be a tar. The others are sound archives whose config or version text is bad,
    // such as a lone UTF-8 lead byte or a section header without its closing bracket.
    const std::vector<Case> cases{
        {"plain tar", make_archive({{"enc.onnx", "E"}}, false), "Could not open model tar entry."},
        {"empty file", Bytes{}, "Could not open model tar entry."},
        {"not an archive", bytes_of("this is no gzip stream"), "Could not open model tar entry."},
        {"gzip of text", gzip_of("no tar inside"), "Could not open model tar entry."},
        {"cut gzip header", bytes_of("\x1f\x8b"), "Could not open model tar entry."},
        {"invalid UTF-8 config", make_archive({{"config.ini", "[df]\nsr = \xff\xfe\n"}}),
         "Could not load config from tar file."},
        {"invalid INI", make_archive({{"config.ini", "[df\nsr = 1\n"}}), "Could not load config from tar file."},
        {"unterminated quote", make_archive({{"config.ini", "[df]\nsr = \"1\n"}}), "Could not load config from tar file."},
        {"invalid UTF-8 version", make_archive({{"version.txt", "\xc3"}}), "Could not read version.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto params = extract_models(c.bytes);
        ASSERT_FALSE(params);
        // Only the outer message is compared. The cause must exist, but its wording is left open
        // here.
        EXPECT_EQ(params.error().message, c.message);
        EXPECT_TRUE(params.error().cause.has_value());
    }
    // A stream cut short inside a network member fails with the reader's own
    // words, or earlier on the next header.
    const auto cut = extract_models(truncated);
    EXPECT_FALSE(cut);
}

TEST(DfIni, ValuesAreUnquotedAndUnescaped) {
    // The literals are escaped twice, once for C++ and once for the INI text: the escaped entry
    // reads a\;b\\c\"d\n in the file and comes out as a;b\c"d and a newline. An unescaped
    // semicolon after a value starts a comment, and quotes keep the spaces inside them.
    const auto document = IniDocument::parse(
        "top = level\n"
        "[df]\n"
        "plain = 48000\n"
        "double = \"  spaced  \"\n"
        "single = 'it\\'s'\n"
        "escaped = a\\;b\\\\c\\\"d\\n\n"
        "quoted_escape = \"say \\\"hi\\\"\"\n"
        "unicode = \\x00e9\n"
        "[train]\n"
        "model = deepfilternet3 ; a comment\n"
        "[df]\n"
        "plain = 16000\n"
        "late = 1\n");
    ASSERT_TRUE(document) << document.error();
    using Entry = IniDocument::Entry;
    using Section = IniDocument::Section;
    // Keys ahead of any section header belong to a section with an empty name. The second [df]
    // block merges into the first: plain takes the new value but keeps its place, and late goes to
    // the end. The escape \x00e9 becomes the two UTF-8 bytes of é.
    const std::vector<Section> expected{
        {"", {Entry{"top", "level"}}},
        {"df",
         {Entry{"plain", "16000"}, Entry{"double", "  spaced  "}, Entry{"single", "it's"}, Entry{"escaped", "a;b\\c\"d\n"},
          Entry{"quoted_escape", "say \"hi\""}, Entry{"unicode", "\xc3\xa9"}, Entry{"late", "1"}}},
        {"train", {Entry{"model", "deepfilternet3"}}},
    };
    EXPECT_EQ(document->sections(), expected);
    // An unknown key and an unknown section both give null, so callers must check before
    // dereferencing.
    EXPECT_EQ(document->get("df", "missing"), nullptr);
    EXPECT_EQ(document->get("nothing", "plain"), nullptr);
}

TEST(DfIni, MalformedTextIsRefusedWithItsLine) {
    // In each text the fault is on the second line: no equals sign, an unknown escape, a backslash
    // at the line's end, text after a closing quote, and \x with two digits where four are needed.
    for (const std::string_view text : {"[df]\nno equals sign\n", "[df]\nkey = \\q\n", "[df]\nkey = trailing\\\n",
                                        "[df]\nkey = \"a\" b\n", "[df]\nkey = \\x12\n"}) {
        SCOPED_TRACE(text);
        const auto document = IniDocument::parse(text);
        ASSERT_FALSE(document);
        EXPECT_TRUE(document.error().starts_with("line 2 ")) << document.error();
    }
    // The length is given explicitly because a view built from the bare literal would end at the
    // NUL after 11 characters and leave a valid document. All 13 must be seen for the NUL to be
    // refused.
    EXPECT_FALSE(IniDocument::parse(std::string_view("[df]\nsr = 1\0\n", 13)));
    // A line past the parser's length is refused, never cut short.
    EXPECT_FALSE(IniDocument::parse("[df]\nkey = " + std::string(300, 'a') + "\n"));
}

}  // namespace deepfilternet_params_test
