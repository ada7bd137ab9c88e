/*
 * Builds ZIP archives in a temporary directory and judges them by what outside readers report, so
 * a test does not depend on the writer's own idea of the format. The fixture gives each test a
 * fresh directory to fill with files, folders and links. A test then creates an ArchiveWriter,
 * adds to it and calls finish(), and only after that hands the archive to python3 or unzip through
 * a shell. The readers' printed output and exit status are compared with fixed text, so both tools
 * must be on the path.
 */
#include "quorel_async_archive/archive_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using quorel_async_archive::ArchiveWriter;

// GoogleTest constructs a new fixture object for each test, so no test sees another's directory or
// files.
class Archive : public testing::Test {
protected:
    Archive() {
        std::string pattern = (fs::temp_directory_path() / "quorel-archive-test-XXXXXX").string();
        // mkdtemp overwrites the six trailing X characters in place, which is why the pattern is a
        // mutable string and not a literal or a const path.
        dir_ = mkdtemp(pattern.data());
    }
    // remove_all deletes symbolic links themselves without following them, so the folder cycle one
    // test builds cannot trap it.
    ~Archive() override { fs::remove_all(dir_); }

    void write(const fs::path& relative, std::string_view text) {
        fs::create_directories((dir_ / relative).parent_path());
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete on disk when the helper returns.
        std::ofstream(dir_ / relative, std::ios::binary) << text;
    }

    // Returns the command's standard output with its status appended as a last piece without a
    // newline. Standard error is captured only if the command itself redirects it with 2>&1.
    static std::string run(const std::string& command) {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        // pclose waits for the child and returns its wait status, not the bare exit code: on Linux
        // an exit code of 1 reads as "exit=256", while success is "exit=0".
        output += "exit=" + std::to_string(pclose(pipe));
        return output;
    }

    fs::path dir_;
};

// Describes every entry as an outside reader sees it, and checks the data.
constexpr std::string_view kInspect = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    print("bad:", archive.testzip())
    for info in archive.infolist():
        data = archive.read(info)
        print(info.filename, info.file_size, len(data), hex(info.flag_bits), info.compress_type,
              info.date_time, info.extra[:4].hex(), info.create_system, info.external_attr)
)PY";

TEST_F(Archive, FolderAndAttachmentEntriesAsOutsideReadersSeeThem) {
    const std::string big(100'000, 'x');
    write("logs/123/1-0.log", "{\"name\":\"main\",\"pid\":1}\n");
    write("logs/sub/inner.log", big);
    write("logs/.hidden", "");
    fs::create_directories(dir_ / "logs/empty/nested");
    write("outside/secret.txt", "not for upload");
    // Three kinds of link follow: to a file, to a folder, and to an ancestor folder, which would
    // make a walk that follows links endless. None of them may appear in the expected list.
    fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "logs/link.txt");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "logs/linked-folder");
    fs::create_directory_symlink(dir_ / "logs", dir_ / "logs/sub/cycle");
    write("report.txt", "attached");

    auto writer = ArchiveWriter::create(dir_ / "feedback.zip");
    ASSERT_TRUE(writer.has_value()) << writer.error().message;
    ASSERT_TRUE(writer->add_directory(dir_ / "logs", "logs").has_value());
    ASSERT_TRUE(writer->add_file_to_folder(dir_ / "report.txt", "attachments").has_value());
    // finish() is called on an rvalue, so it uses the writer up. The readers below run only after
    // it has succeeded.
    ASSERT_TRUE(std::move(*writer).finish().has_value());

    std::ofstream(dir_ / "inspect.py") << kInspect;
    std::string seen = run("python3 " + (dir_ / "inspect.py").string() + " " + (dir_ / "feedback.zip").string());
    // Listing order is the file system's; compare the entries as a set.
    std::vector<std::string> lines;
    // Only text that ends in a newline becomes a line, so the trailing "exit=0" stays out of the
    // list and is checked on its own below.
    for (std::size_t at = 0, next; (next = seen.find('\n', at)) != std::string::npos; at = next + 1) {
        lines.push_back(seen.substr(at, next - at));
    }
    std::sort(lines.begin(), lines.end());
    // In ZIP terms, 0x808 sets bit 3 (sizes follow the data) and bit 11 (UTF-8 names), and method
    // 8 is deflate. A zero DOS date reads as 1980 with month and day 0. The extra field starts
    // with the little-endian tag 1 (ZIP64) and length 24.
    const std::string fixed = " 0x808 8 (1980, 0, 0, 0, 0, 0) 01001800 0 0";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "attachments/report.txt 8 8" + fixed,
                         "bad: None",
                         "logs/.hidden 0 0" + fixed,
                         "logs/123/1-0.log 24 24" + fixed,
                         "logs/sub/inner.log 100000 100000" + fixed,
                     }))
        << seen;
    EXPECT_TRUE(seen.ends_with("exit=0")) << seen;

    // unzip serves as a second, independent reader, which tests the stored checksums too.
    const std::string tested = run("unzip -t " + (dir_ / "feedback.zip").string() + " 2>&1");
    EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
    EXPECT_TRUE(tested.ends_with("exit=0")) << tested;
}

TEST_F(Archive, NamePartsNeitherClimbNorSplit) {
    struct Case {
        std::string_view name;
        std::string_view part;
    };
    // Only a whole name of "." or ".." becomes "_"; "..." and ".hidden" are ordinary names and
    // stay. Both kinds of slash turn into "_", so "..\..\x" gives the single part ".._.._x". An
    // empty name stays empty.
    for (const Case& c : {Case{".", "_"}, Case{"..", "_"}, Case{"...", "..."}, Case{"..\\..\\x", ".._.._x"},
                          Case{"a\\b", "a_b"}, Case{"a/b", "a_b"}, Case{".hidden", ".hidden"}, Case{"", ""}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quorel_async_archive::entry_part(c.name), c.part);
    }

    // A log named with backslashes beside a folder of the names it mimics.
    write("logs/..\\..\\x", "1");
    // On a POSIX system a backslash is an ordinary character, so this is one file named a\b. It
    // must become logs/a_b and stay distinct from the nested logs/a/b written next.
    write("logs/a\\b", "2");
    write("logs/a/b", "3");
    write("at\\tached", "4");
    const fs::path archive = dir_ / "names.zip";
    auto writer = ArchiveWriter::create(archive);
    ASSERT_TRUE(writer.has_value()) << writer.error().message;
    ASSERT_TRUE(writer->add_directory(dir_ / "logs", "logs").has_value());
    ASSERT_TRUE(writer->add_file_to_folder(dir_ / "at\\tached", "attachments").has_value());
    ASSERT_TRUE(std::move(*writer).finish().has_value());
    // The archive may hold copies of private files.
    EXPECT_EQ(fs::status(archive).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string listed = run(
        "python3 -c 'import sys, zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))' " + archive.string());
    EXPECT_EQ(listed, "['attachments/at_tached', 'logs/.._.._x', 'logs/a/b', 'logs/a_b']\nexit=0");
}

TEST_F(Archive, AWriterOnADescriptorWritesWhereItStands) {
    write("logs/one.log", "one");
    const fs::path archive = dir_ / "held.zip";
    quorel_sys::Fd file(open(archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    // dup gives a second descriptor for the same open file, which stays usable after the first has
    // been moved into the writer.
    quorel_sys::Fd kept(dup(file.get()));
    // This overload takes ownership of an open descriptor and returns the writer itself, with no
    // error to check, unlike the one that takes a path.
    auto writer = ArchiveWriter::create(std::move(file));
    ASSERT_TRUE(writer.add_directory(dir_ / "logs", "logs").has_value());
    ASSERT_TRUE(std::move(writer).finish().has_value());
    // The descriptor that stays open reads the finished archive.
    EXPECT_GT(lseek(kept.get(), 0, SEEK_END), 0);
    const std::string tested = run("unzip -l " + archive.string() + " 2>&1");
    EXPECT_NE(tested.find("logs/one.log"), std::string::npos) << tested;
    EXPECT_TRUE(tested.ends_with("exit=0")) << tested;
}

TEST_F(Archive, EmptyFoldersGiveAnEmptyArchive) {
    // Folders get no entries of their own, so a tree without files must still finish as a valid
    // archive that lists nothing.
    fs::create_directories(dir_ / "logs/a/b");
    auto writer = ArchiveWriter::create(dir_ / "empty.zip");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->add_directory(dir_ / "logs", "logs").has_value());
    ASSERT_TRUE(std::move(*writer).finish().has_value());
    std::ofstream(dir_ / "inspect.py") << kInspect;
    EXPECT_EQ(run("python3 " + (dir_ / "inspect.py").string() + " " + (dir_ / "empty.zip").string()),
              "bad: None\nexit=0");
}

TEST_F(Archive, Failures) {
    write("report.txt", "x");
    auto writer = ArchiveWriter::create(dir_ / "out.zip");
    ASSERT_TRUE(writer.has_value());

    // The path ends in "..", which std::filesystem would return as its filename(), yet the writer
    // must not accept it as a name for an entry.
    auto no_name = writer->add_file_to_folder(dir_ / "sub" / "..", "attachments");
    ASSERT_FALSE(no_name.has_value());
    EXPECT_EQ(no_name.error().message, "Path has no file name");

    auto not_folder = writer->add_directory(dir_ / "report.txt", "logs");
    ASSERT_FALSE(not_folder.has_value());
    EXPECT_EQ(not_folder.error().message, "Path is not a directory: " + (dir_ / "report.txt").string());

    auto missing = writer->add_file(dir_ / "absent.txt", "absent.txt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory");

    // The parent folder does not exist, and create() is expected to report that instead of making
    // it.
    auto uncreatable = ArchiveWriter::create(dir_ / "absent" / "out.zip");
    ASSERT_FALSE(uncreatable.has_value());
    EXPECT_EQ(uncreatable.error().message, "No such file or directory");

    // A name whose length the 16-bit field cannot hold is refused, not cut.
    auto long_name = writer->add_file(dir_ / "report.txt", std::string(65'536, 'n'));
    // The largest length a 16-bit field holds is 65,535, so this name is just one byte over.
    ASSERT_FALSE(long_name.has_value());
    EXPECT_EQ(long_name.error().message, "Entry name is too long for a ZIP archive (65536 bytes)");

    // Failures add nothing: the archive finishes empty, and readable.
    ASSERT_TRUE(std::move(*writer).finish().has_value());
    std::ofstream(dir_ / "inspect.py") << kInspect;
    EXPECT_EQ(run("python3 " + (dir_ / "inspect.py").string() + " " + (dir_ / "out.zip").string()),
              "bad: None\nexit=0");
}

// A collected file that became a link between the walk and its reading (say
// a planted link to a private file) is refused rather than followed.
TEST_F(Archive, ACollectedFileReplacedByALinkIsRefused) {
    write("logs/1-0.log", "log");
    write("outside/secret.txt", "not for upload");
    // Collecting and adding are separate calls, and the test swaps the file in the gap between
    // them. The secret lies outside the walked folder, so exactly one file is collected.
    auto files = quorel_async_archive::collect_files(dir_ / "logs", "logs");
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1u);
    fs::remove(dir_ / "logs/1-0.log");
    fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "logs/1-0.log");

    auto writer = ArchiveWriter::create(dir_ / "out.zip");
    ASSERT_TRUE(writer.has_value());
    auto added = writer->add_collected_file(files->front());
    ASSERT_FALSE(added.has_value());
    // This is the system's text for ELOOP, the error Linux gives when a path opened with
    // O_NOFOLLOW ends in a link.
    EXPECT_EQ(added.error().message, "Too many levels of symbolic links");
    ASSERT_TRUE(std::move(*writer).finish().has_value());
    std::ofstream(dir_ / "inspect.py") << kInspect;
    EXPECT_EQ(run("python3 " + (dir_ / "inspect.py").string() + " " + (dir_ / "out.zip").string()),
              "bad: None\nexit=0");
}

}  // namespace
