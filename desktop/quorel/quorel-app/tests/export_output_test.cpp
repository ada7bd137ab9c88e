// Where an export's output ends: the name it takes at its commit when the
// one it was made for was taken meanwhile, and what is left of exports that
// no longer run, on real files with a real process holding a lock.

#include "quorel/tasks/export_output.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace eo = quorel::tasks::export_output;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A finished file takes its name, or the next free one when another file
// took it while the export ran; the file the user chose to replace when the
// export began is the only one ever replaced.
TEST(ExportOutput, AFinishedFileTakesItsNameOrTheNextFreeOne) {
    enum class Meanwhile { Nothing, AFileAppears, TheChosenFileIsReplaced };
    struct Case {
        std::string_view name;
        bool file_at_start;
        Meanwhile meanwhile;
        bool next_taken;
        std::string used;
        std::set<std::string> left;
    };
    const std::vector<Case> cases = {
        {"a free name", false, Meanwhile::Nothing, false, "out.mp4", {"out.mp4"}},
        {"taken meanwhile", false, Meanwhile::AFileAppears, false, "out_2.mp4", {"out.mp4", "out_2.mp4"}},
        {"the next taken too", false, Meanwhile::AFileAppears, true, "out_3.mp4",
         {"out.mp4", "out_2.mp4", "out_3.mp4"}},
        {"replacing the chosen file", true, Meanwhile::Nothing, false, "out.mp4", {"out.mp4"}},
        {"the chosen file replaced meanwhile", true, Meanwhile::TheChosenFileIsReplaced, false, "out_2.mp4",
         {"out.mp4", "out_2.mp4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = dir.path() / "out.mp4";
        if (c.file_at_start) {
            write_text(out, "the old export");
        }
        if (c.next_taken) {
            write_text(dir.path() / "out_2.mp4", "another file");
        }
        auto output = eo::PendingOutput::file(out);
        ASSERT_TRUE(output.has_value()) << output.error().error.message();
        write_text(output->temporary(), "the export");
        if (c.meanwhile == Meanwhile::AFileAppears) {
            write_text(out, "the user's file");
        } else if (c.meanwhile == Meanwhile::TheChosenFileIsReplaced) {
            // Written whole beside it and renamed over it, as editors save.
            write_text(dir.path() / "saved", "the user's file");
            fs::rename(dir.path() / "saved", out);
        }
        auto committed = output->commit();
        ASSERT_TRUE(committed.has_value()) << committed.error();
        EXPECT_EQ(*committed, dir.path() / c.used);
        EXPECT_EQ(read_text(*committed), "the export");
        if (c.meanwhile != Meanwhile::Nothing) {
            EXPECT_EQ(read_text(out), "the user's file");
        }
        if (c.next_taken) {
            EXPECT_EQ(read_text(dir.path() / "out_2.mp4"), "another file");
        }
        EXPECT_EQ(names_in(dir.path()), c.left);
    }
}

// Something put into the folder claimed for an export while it ran (a file
// manager's or a sync tool's hidden file) stays there; the export takes the
// next free name, and what refers to itself by its path is told the new one
// before it takes it.
TEST(ExportOutput, AFinishedFolderWhoseClaimedFolderFilledTakesTheNextFreeName) {
    for (const bool filled : {false, true}) {
        SCOPED_TRACE(filled ? "filled meanwhile" : "left empty");
        TempDir dir;
        auto output = eo::PendingOutput::folder(dir.path(), "My Project");
        ASSERT_TRUE(output.has_value()) << output.error().error.message();
        const fs::path claimed = dir.path() / "My_Project";
        EXPECT_EQ(output->final_path(), claimed);
        write_text(output->temporary() / "medias" / "S1_Screen.mp4", "the recording");
        if (filled) {
            write_text(claimed / ".sync", "the tool's file");
        }
        std::vector<fs::path> retargets;
        auto committed = output->commit([&](const fs::path& folder) -> std::expected<void, std::string> {
            retargets.push_back(folder);
            return {};
        });
        ASSERT_TRUE(committed.has_value()) << committed.error();
        EXPECT_EQ(read_text(*committed / "medias" / "S1_Screen.mp4"), "the recording");
        if (!filled) {
            EXPECT_EQ(*committed, claimed);
            EXPECT_TRUE(retargets.empty());
            EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"My_Project"}));
            continue;
        }
        EXPECT_TRUE(committed->filename().string().starts_with("My_Project_")) << *committed;
        EXPECT_EQ(retargets, std::vector<fs::path>{*committed});
        EXPECT_EQ(names_in(claimed), (std::set<std::string>{".sync"}));
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"My_Project", committed->filename().string()}));
    }
}

// What exports left that no longer run (their lock released with their
// process) goes at the next export into the folder; what a running one
// staged, held by a real process's lock, and the user's own files stay.
TEST(ExportOutput, StagingOfExportsThatNoLongerRunGoesAtTheNextExportIntoTheFolder) {
    TempDir dir;
    const fs::path d = dir.path();
    write_text(d / "clip.mp4.abc123.quorel.part", "half a video");
    write_text(d / ".Proj.def456.quorel.part" / "medias" / "x.wav", "half a copy");
    fs::create_directories(d / "Proj");
    // A claimed folder the user put something in keeps it.
    write_text(d / ".Kept.ghi789.quorel.part" / "project.xml", "half a timeline");
    write_text(d / "Kept" / "notes.txt", "the user's notes");
    // Names that are not this program's staging.
    write_text(d / "notes.backup.part", "another program's");
    write_text(d / "video.abcdef.part", "another program's");
    const fs::path live = d / "live.mp4.jkl012.quorel.part";
    write_text(live, "a running export");
    LiveProcess holder("/usr/bin/flock", {live.string(), "sh", "-c", "echo locked; read line || true"}, {});
    ASSERT_TRUE(holder.wait_for_output("locked", 60s)) << holder.err();

    auto next = eo::PendingOutput::file(d / "new.mp4");
    ASSERT_TRUE(next.has_value()) << next.error().error.message();
    std::set<std::string> names = names_in(d);
    names.erase(next->temporary().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Kept", "notes.backup.part", "video.abcdef.part",
                                            "live.mp4.jkl012.quorel.part"}));
    EXPECT_EQ(read_text(d / "Kept" / "notes.txt"), "the user's notes");

    // Its process ended, the running export's staging is abandoned too.
    holder.close_input();
    ASSERT_EQ(holder.wait(60s), 0) << holder.err();
    eo::remove_abandoned_staging(d);
    EXPECT_FALSE(fs::exists(live));
    // The next export's own staging is locked while it lives.
    EXPECT_TRUE(fs::exists(next->temporary()));
}

}  // namespace
