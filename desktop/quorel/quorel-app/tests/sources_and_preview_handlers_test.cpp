// The source-binding heuristic, the screen picker's answer, and the source,
// screen-region, permission and preview request handlers, the last through
// quorel-command-sim with printing stand-ins.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "quorel/process/main/runtime/actors/command/screen_picker_output.hpp"
#include "quorel/process/main/runtime/heuristics/source_binding.hpp"
#include "quorel_store/model_screen_picker.hpp"
#include "command_sim_driver.hpp"

namespace sources_and_preview_handlers_test {
namespace {

namespace command = quorel::process::main::runtime::actors::command;
namespace binding = quorel::process::main::runtime::heuristics::source_binding;
using namespace std::chrono_literals;
using quorel_store::SourceKind;

// --- The heuristic ---

const SourceKind kCamera{SourceKind::Camera{}};
// The kinds are shared constants, so a case's sources and slots are built from the same values and
// differ only where the case says so.
const SourceKind kMicrophone{SourceKind::Microphone{}};
const SourceKind kScreen{SourceKind::Screen{false}};
// A window is the same alternative as a screen with its flag set. That is why a screen slot can
// pair with one at all, while a microphone slot cannot pair with a camera.
const SourceKind kWindow{SourceKind::Screen{true}};

// Builds a source from the fields the cases vary and leaves the rest at their defaults. Sources
// are connected unless a case passes false, so an unmarked source is a candidate.
quorel_store::Source source(std::string id, std::string name, const SourceKind& kind, bool connected = true) {
    quorel_store::Source out;
    out.id = std::move(id);
    out.name = std::move(name);
    out.kind = kind;
    out.status = connected ? quorel_store::SourceStatus::Connected : quorel_store::SourceStatus::Disconnected;
    return out;
}

// Builds a project slot that is unbound and without preferences unless told otherwise. The seq,
// not the id, gives the slot its place among its siblings, so the two are passed separately and
// some cases make them disagree.
quorel_store::ProjectSource slot(std::string id, std::string seq, const SourceKind& kind,
                                 std::vector<std::string> affinities = {}, std::optional<std::string> bound = {}) {
    quorel_store::ProjectSource out;
    out.id = std::move(id);
    out.seq = quorel_store::LSeq{std::move(seq)};
    out.kind = kind;
    out.preferred_source_affinities = std::move(affinities);
    out.binded_source = std::move(bound);
    return out;
}

// One row of the table: the state to build and the proposals expected for its single project. The
// order of the latest list matters, since entries are matched to slots by position within a kind.
struct BindingCase {
    std::string name;
    std::vector<quorel_store::Source> sources;
    std::vector<quorel_store::LatestProjectSourceConfig> latest;
    std::vector<quorel_store::ProjectSource> slots;
    binding::ProjectBindings expected;
};

// Each row becomes a fresh state with one project and goes through the heuristic once. The numbers
// in the names are scores: an affinity that matches both id and name gives 2100, a name alone
// 1100, the bare kind 100, a window named in the affinities 1000 and an unnamed window 0.
TEST(SourceBindingHeuristic, ProposesTheBestFreeConnectedSourcePerUnboundSlot) {
    const std::vector<BindingCase> cases = {
        {"no connected source",
         {source("cam-a", "A", kCamera, false)},
         {},
         {slot("s1", "a", kCamera)},
         {}},
        {"every slot bound",
         {source("cam-a", "A", kCamera), source("mic-a", "M", kMicrophone)},
         {},
         {slot("s1", "a", kCamera, {}, "cam-x"), slot("s2", "b", kMicrophone, {}, "mic-a")},
         {}},
        // Both score 100: the first by id wins.
        {"equal scores keep the sources' id order",
         {source("cam-b", "B", kCamera), source("cam-a", "A", kCamera)},
         {},
         {slot("s1", "a", kCamera)},
         {{"s1", "cam-a"}}},
        // By seq, s2 comes first and takes the first remembered camera; the
        // microphone entry between them is of another class.
        {"remembered configurations by position within the class",
         {source("cam-a", "A", kCamera), source("cam-b", "B", kCamera), source("cam-c", "C", kCamera)},
         {{kCamera, {"cam-b"}}, {kMicrophone, {"cam-c"}}, {kCamera, {"cam-a"}}},
         {slot("s1", "b", kCamera), slot("s2", "a", kCamera)},
         {{"s2", "cam-b"}, {"s1", "cam-a"}}},
        {"a matching name (1100) beats the kind alone (100)",
         {source("cam-a", "Other", kCamera), source("cam-b", "Front", kCamera)},
         {},
         {slot("s1", "a", kCamera, {"Front"})},
         {{"s1", "cam-b"}}},
        {"a matching id and name (2100) beat a name (1100)",
         {source("cam-b", "Front", kCamera), source("cam-c", "Front", kCamera)},
         {},
         {slot("s1", "a", kCamera, {"cam-c", "Front"})},
         {{"s1", "cam-c"}}},
        {"a screen named in the affinities (1100) beats a window of that name (1000)",
         {source("a-win", "Display 1", kWindow), source("b-other", "Display 2", kScreen),
          source("c-screen", "Display 1", kScreen), source("d-win", "Editor", kWindow)},
         {},
         {slot("s1", "a", kScreen, {"Display 1"})},
         {{"s1", "c-screen"}}},
        {"a screen's id is no affinity key of it",
         {source("a-scr", "X", kScreen), source("b-scr", "Display 1", kScreen)},
         {},
         {slot("s1", "a", kScreen, {"a-scr", "Display 1"})},
         {{"s1", "b-scr"}}},
        {"a window named in the affinities (1000) beats another screen (100)",
         {source("b-other", "Display 2", kScreen), source("z-win", "Display 1", kWindow)},
         {},
         {slot("s1", "a", kScreen, {"Display 1"})},
         {{"s1", "z-win"}}},
        {"another window still pairs with a screen slot (0)",
         {source("d-win", "Editor", kWindow)},
         {},
         {slot("s1", "a", kScreen, {"Display 1"})},
         {{"s1", "d-win"}}},
        {"a microphone slot never takes a camera",
         {source("cam-a", "Mic", kCamera)},
         {},
         {slot("s1", "a", kMicrophone, {"cam-a", "Mic"})},
         {}},
        {"a disconnected source is never proposed",
         {source("cam-x", "X", kCamera, false), source("cam-y", "Y", kCamera)},
         {},
         {slot("s1", "a", kCamera, {"cam-x", "X"})},
         {{"s1", "cam-y"}}},
        // The bound slot's pair comes first (seq) and takes cam-1 out of the
        // running, though the slot is bound to another camera.
        {"a bound slot takes its candidate out of the running",
         {source("cam-1", "One", kCamera)},
         {},
         {slot("s1", "a", kCamera, {}, "cam-9"), slot("s2", "b", kCamera)},
         {}},
        {"each slot and each source at most once",
         {source("cam-a", "A", kCamera), source("cam-b", "B", kCamera), source("mic-a", "M", kMicrophone)},
         {},
         {slot("s1", "a", kCamera, {"B"}), slot("s2", "b", kCamera, {"B"}), slot("s3", "c", kMicrophone),
          slot("s4", "d", kMicrophone)},
         {{"s1", "cam-b"}, {"s2", "cam-a"}, {"s3", "mic-a"}}},
    };
    for (const auto& test : cases) {
        // A new root per case keeps sources, remembered configurations and slots of one row from
        // reaching the next.
        quorel_store::Root state;
        for (const auto& item : test.sources) {
            // Sources are stored under their id, so the order in which a row lists them carries no
            // weight. The equal scores row lists cam-b before cam-a and still expects cam-a.
            state.app.sources[item.id] = item;
        }
        // The remembered configurations belong to the app's activity and not to a project, so they
        // sit beside the sources in the state.
        state.app.activity.latest_project_sources_configs = test.latest;
        quorel_store::Project project;
        project.id = "p";
        for (const auto& item : test.slots) {
            // Keying slots by id leaves seq as the source of their order. In the remembered
            // configurations row s1 has seq b and s2 has seq a, so s2 is served first and gets
            // cam-b, and s1 gets the second camera entry, cam-a.
            project.sources[item.id] = item;
        }
        state.projects["p"] = project;
        const auto result = binding::refresh_auto_bindings(state);
        // This stops the test before the lookup of p below, which needs the entry to exist. Rows
        // that expect no proposal still require it: a project with nothing to bind yields an empty
        // set, not a missing one.
        ASSERT_EQ(result.size(), 1U) << test.name;
        EXPECT_EQ(result.at("p"), test.expected) << test.name;
    }
}

// A single camera is offered to two projects with the same slot id, and a third project has no
// slot.
TEST(SourceBindingHeuristic, ProjectsAreBoundIndependentlyAndAllHaveAnEntry) {
    quorel_store::Root state;
    state.app.sources["cam-a"] = source("cam-a", "A", kCamera);
    for (const std::string id : {"p", "q", "r"}) {
        quorel_store::Project project;
        project.id = id;
        // Project r stays without slots, to show that its entry in the result does not depend on
        // having something to bind.
        if (id != "r") {
            project.sources["s"] = slot("s", "a", kCamera);
        }
        state.projects[id] = project;
    }
    // Both p and q get cam-a: a source taken in one project is still free in another, so the at
    // most once rule holds within a project and not across them.
    const binding::Bindings expected = {{"p", {{"s", "cam-a"}}}, {"q", {{"s", "cam-a"}}}, {"r", {}}};
    EXPECT_EQ(binding::refresh_auto_bindings(state), expected);
}

// --- The screen picker's answer ---

TEST(ScreenPickerOutput, OneJsonResultBetweenWhiteSpaceOrAnError) {
    // The coordinates are all different, and physical_x is negative, so a field read from the
    // wrong key or without its sign shows up in the checks at the end of the test.
    const std::string region =
        R"({"Success":{"Region":{"display_id":"d1","logical_x":1,"logical_y":2,"logical_width":3,)"
        R"("logical_height":4,"logical_absolute_x":5,"logical_absolute_y":6,"physical_x":-10,"physical_y":20,)"
        R"("physical_width":300,"physical_height":400,"physical_absolute_x":50,"physical_absolute_y":60}}})";
    // One output of the picker and what reading it must give. In the rows below, alternative 0 is
    // a success and alternative 2 a cancellation.
    struct Case {
        std::string output;
        std::optional<std::size_t> variant;  // the result's alternative, or an error
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"\"Canceled\"\n", 2, ""},
        {" \t\r\n\"Canceled\" \r\n\t", 2, ""},
        {region + "\n", 0, ""},
        {R"({"Success":{"Window":{}}})", 0, ""},
        {"\"Canceled\"\nx", std::nullopt, ""},
        {"\"Canceled\" \"Canceled\"", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"\"Canc\xff\"", std::nullopt, "stream did not contain valid UTF-8"},
        {R"({"Error":"m"})", std::nullopt, "Failed to get screen picker result: m"},
    };
    for (const auto& test : cases) {
        auto result = command::read_screen_picker_output(test.output);
        // This asks whether an alternative is expected, not whether it is nonzero: a row expecting
        // alternative 0 also takes this branch.
        if (test.variant) {
            ASSERT_TRUE(result.has_value()) << test.output << ": " << result.error();
            EXPECT_EQ(result->index(), *test.variant) << test.output;
        } else {
            ASSERT_FALSE(result.has_value()) << test.output;
            // Several rows leave error_start empty, which matches the start of whatever message
            // comes back, so this check is what makes those rows demand a message.
            EXPECT_FALSE(result.error().empty()) << test.output;
            EXPECT_TRUE(result.error().starts_with(test.error_start)) << test.output << ": " << result.error();
        }
    }
    // The table compares alternatives by index alone. The region is read once more here to follow
    // the nested alternatives down to the values, with a pointer check before each step that would
    // dereference one.
    auto parsed = command::read_screen_picker_output(region);
    ASSERT_TRUE(parsed.has_value());
    const auto* selection = parsed->get_if<quorel_store::ScreenPickerSelection>();
    ASSERT_NE(selection, nullptr);
    const auto* picked = selection->get_if<quorel_store::ScreenPickerSelection::Region>();
    ASSERT_NE(picked, nullptr);
    EXPECT_EQ(picked->display_id, "d1");
    // The negative value has to survive reading: a region can start left of the origin.
    EXPECT_EQ(picked->physical_x, -10);
    EXPECT_EQ(picked->physical_height, 400U);
}

// --- Through the simulator ---

using Sim = quorel::testing::CommandSim;

// Picks the lines that contain the part anywhere in them, in their original order. It is a
// substring match, so callers who want a kind of output line pass its leading word with the space,
// such as "command " or "request ".
std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.find(part) != std::string::npos; });
    return found;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Gives one member of a project's sources object, key included, not a complete JSON value. The
// kind is inserted as ready JSON, while id and seq go between quotes unescaped, so they must be
// plain text. The null binded_source makes the slot unbound.
std::string slot_json(const std::string& id, const std::string& seq, const std::string& kind) {
    return "\"" + id + R"(":{"id":")" + id + R"(","seq":")" + seq + R"(","name":"Slot","kind":)" + kind +
           R"(,"enabled":true,"preferred_source_affinities":[],"preferred_source_configuration":null,)"
           R"("binded_source":null})";
}

// The slots argument goes straight between the braces of sources, so several slots must already be
// joined by commas, and an empty string would give a project without slots.
std::string project_json(const std::string& id, const std::string& slots) {
    return R"({"kind":{"kind":"project.create","project":{"id":")" + id +
           R"(","name":"Demo","scenes":{},"sources":{)" + slots +
           R"(},"medias":{},"playback":{"time":0,"duration":0,"status":{"kind":"Paused"}},)"
           R"("render_target":{"template":"youtube","width":1920,"height":1080},"active_tool":{"kind":"Script"},)"
           R"("is_transcript_panel_active":true,"storage_status":{"kind":"New"},"active_scene":null,)"
           R"("timeline_selection":[],"take_preview_dialog":null,"timeline_tool":{"kind":"Selection"},)"
           R"("advices":{},"closing":false}}})";
}

// The id doubles as the name. The status is a bare word here and is wrapped into an object with a
// kind, unlike the kind argument, which is already such an object.
std::string source_json(const std::string& id, const std::string& kind, const std::string& status = "Connected") {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","kind":)" + kind + R"(,"status":{"kind":")" + status +
           R"("},"authorized":true,"supported_configurations":[]})";
}

std::string sources_update(const std::vector<std::string>& sources) {
    std::string list;
    for (const auto& item : sources) {
        // The comma goes in front of an item once the list holds something: items A and B give
        // "A,B", one item gives no comma, and no items leave the array empty.
        list += (list.empty() ? "" : ",") + item;
    }
    return R"({"kind":{"kind":"sources.update","sources":[)" + list + R"(],"removals":[],"hard_refresh":null}})";
}

// These are the JSON forms of the four kinds used by the heuristic's cases, written without spaces
// because they are spliced into a command that occupies one line of input.
const std::string kCameraKind = R"({"kind":"Camera"})";
const std::string kMicrophoneKind = R"({"kind":"Microphone"})";
const std::string kScreenKind = R"({"kind":"Screen","is_window":false})";
const std::string kWindowKind = R"({"kind":"Screen","is_window":true})";

// One simulator is used throughout, so its state carries over from run to run. The repeated update
// and the later binding command depend on what the first update bound.
TEST(SourceHandlers, UpdatesRefreshBindingsPerProjectAndBindingsAreRemembered) {
    Sim sim;
    // Two commands go in one run, separated by a newline. The output is dropped, as this run just
    // puts the projects in place.
    sim.run(project_json("p", slot_json("p-cam", "a", kCameraKind) + "," + slot_json("p-mic", "b", kMicrophoneKind)) +
            "\n" + project_json("q", slot_json("q-cam", "a", kCameraKind)));
    const std::string update =
        sources_update({source_json("cam-a", kCameraKind), source_json("mic-a", kMicrophoneKind)});

    auto lines = sim.run(update);
    // The whole line is compared. Its keys come out in alphabetical order, and fields the command
    // does not carry are printed as null.
    const std::string refresh = R"(command {"interaction":null,"kind":{"kind":"request.sources.refresh_auto_bindings"},)"
                                R"("scope":null,"source_window":null,"transaction":null})";
    // One refresh is expected although two projects have unbound slots: the refresh covers the
    // state as a whole, and the split by project happens in the batches below.
    EXPECT_EQ(with(lines, "request.sources.refresh_auto_bindings"), std::vector<std::string>{refresh});
    // The update itself reaches the store.
    EXPECT_FALSE(with(lines, R"("cam-a")").empty());
    // Because keys are sorted, bindings comes before kind inside a batch command. This prefix
    // therefore finds the batches without naming their kind.
    auto batches = with(lines, R"(command {"interaction":null,"kind":{"bindings")");
    // Sorting frees the comparison from the order in which the two projects are handled. After it,
    // the batch with p-cam stands before the one with q-cam.
    std::sort(batches.begin(), batches.end());
    const std::string batch = R"(command {"interaction":null,"kind":{"bindings":[)";
    const std::string tail = R"(,"kind":"project.source.binding.batch_update"},"scope":{"kind":"Project","project_id":")";
    // Both p-cam and q-cam are given cam-a, the same sharing between projects that the heuristic's
    // own test expects, here with one command scoped to each project.
    EXPECT_EQ(batches, (std::vector<std::string>{
                           batch + R"({"project_source":"p-cam","source":"cam-a"},)"
                                   R"({"project_source":"p-mic","source":"mic-a"}])" +
                               tail + R"(p"},"source_window":null,"transaction":null})",
                           batch + R"({"project_source":"q-cam","source":"cam-a"}])" + tail +
                               R"(q"},"source_window":null,"transaction":null})",
                       }));

    // Nothing changes and everything is bound: one refresh, no binding.
    lines = sim.run(update);
    EXPECT_EQ(with(lines, "request.sources.refresh_auto_bindings"), std::vector<std::string>{refresh});
    EXPECT_TRUE(with(lines, "batch_update").empty());

    lines = sim.run(
        R"({"kind":{"kind":"project.source.binding.update","source":"cam-a","configuration":null},)"
        R"("scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"p-cam"}})");
    auto commands = with(lines, "command ");
    // The first command is the one just sent, and the second is the follow-up it caused. The size
    // is asserted because the next check reads the second by index.
    ASSERT_EQ(commands.size(), 2U) << sim.err();
    // The follow-up takes its project id from the scope of the binding command and has no scope
    // itself, since the remembered configurations belong to the app.
    EXPECT_EQ(commands[1], R"(command {"interaction":null,"kind":{"kind":"app.activity.latest_project_sources_configs.)"
                           R"(update","latest_project_id":"p"},"scope":null,"source_window":null,"transaction":null})");

    lines = sim.run(R"({"kind":{"kind":"request.sources.prepare","sources":[]}})");
    EXPECT_EQ(with(lines, "request "), std::vector<std::string>{R"(request recording prepare_sources {"sources":[]})"});
    // Preparing sources is passed to the recording actor and leaves the store untouched, so no
    // patch appears.
    EXPECT_EQ(with(lines, "patch ").size(), 0U);
}

// A shell script plays the picker and prints whatever the answer file holds, so a case changes the
// answer without a new simulator. Along the way the test checks the window lock around the picker
// and the picker's arguments.
TEST(SourceHandlers, ARegionFromTheScreenPickerBindsItsDisplay) {
    quorel::testing::TempDir dir;
    const auto picker = dir.path() / "picker";
    const auto answer = dir.path() / "answer";
    const auto args = dir.path() / "args";
    // Arguments are appended, so the file collects the calls of all cases. The noise on stderr and
    // exit code 3 show that the answer on stdout decides the outcome. The temporary stream closes
    // at the end of the statement, before the script is made executable and run.
    std::ofstream(picker) << "#!/bin/sh\necho \"$@\" >> '" << args.string() << "'\ncat '" << answer.string()
                          << "'\necho noise >&2\nexit 3\n";
    ::chmod(picker.c_str(), 0755);
    Sim sim({"--exe", picker.string()});
    // Besides the display d1, the state holds a window and a disconnected display, so that the
    // cases can name an id that exists but is not a display, and a display that is not connected.
    sim.run(project_json("p", slot_json("p-screen", "a", kScreenKind)) + "\n" +
            sources_update({source_json("d1", kScreenKind), source_json("w1", kWindowKind),
                            source_json("d2", kScreenKind, "Disconnected")}));

    const std::string request = R"({"kind":{"kind":"request.project.source.select_region_with_screen_picker"},)"
                                R"("scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"p-screen"}})";
    const auto region = [](const std::string& display) {
        return R"({"Success":{"Region":{"display_id":")" + display +
               R"(","logical_x":1,"logical_y":2,"logical_width":3,"logical_height":4,"logical_absolute_x":5,)"
               R"("logical_absolute_y":6,"physical_x":10,"physical_y":-20,"physical_width":300,)"
               R"("physical_height":400,"physical_absolute_x":50,"physical_absolute_y":60}}})";
    };
    // Exactly one of logged and binds is filled in: a case either binds a display or leaves a
    // message in the log.
    struct Case {
        std::string answer;
        std::string logged;
        std::string binds;  // the display bound, if any
    };
    const std::vector<Case> cases = {
        {"\"Canceled\"\n", "INFO quorel::process::main::runtime::actors::command: Screen picker cancelled", ""},
        {"\"Canceled\" then\n", "ERROR quorel::process::main::runtime::actors::command: Failed to select region with "
                                "screen picker: ",
         ""},
        {R"({"Error":"m"})", "Failed to select region with screen picker: Failed to get screen picker result: m",
         ""},
        {region("w1"), "No matching source found for screen picker selection with display ID: w1", ""},
        {R"({"Success":{"Screen":{}}})", "Invalid screen picker selection for region selection", ""},
        {region("d1"), "", "d1"},
        // A disconnected display is still the one the region lies on.
        {region("d2"), "", "d2"},
    };
    std::vector<std::string> requests;
    for (const auto& test : cases) {
        // Truncating keeps the tail of a longer earlier answer out of this one. The stream closes
        // at the end of the statement, so the script finds the complete answer when it runs.
        std::ofstream(answer, std::ios::trunc) << test.answer;
        // The log grows over the runs. Searching from its present size keeps an earlier case's
        // message from satisfying this one: the general "Failed to select region" text of the
        // second case also begins the message of the third.
        const std::size_t before = sim.err().size();
        const auto lines = sim.run(request);
        for (const auto& line : with(lines, "request window ")) {
            requests.push_back(line);
        }
        const auto commands = with(lines, "command ");
        if (!test.binds.empty()) {
            ASSERT_EQ(with(commands, "project.source.binding.update").size(), 1U)
                << test.answer << '\n' << sim.out() << sim.err();
            // The bound region is built from the physical position and size: x 10, y -20, width
            // 300 and height 400. The logical values 1 to 4 and the absolute 50 and 60 do not
            // appear in it.
            EXPECT_EQ(commands[1],
                      R"(command {"interaction":null,"kind":{"configuration":{"kind":"Screen","region":{"height":400,)"
                      R"("width":300,"x":10,"y":-20}},"kind":"project.source.binding.update","source":")" +
                          test.binds +
                          R"("},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"p-screen"},)"
                          R"("source_window":null,"transaction":null})");
        } else {
            // The single command is the request itself, so a cancelled, unreadable or unmatched
            // answer causes no binding. In the w1 case the id belongs to a known source, but that
            // source is a window and does not count as a display.
            EXPECT_EQ(commands.size(), 1U) << test.answer;
            EXPECT_NE(sim.err().find(test.logged, before), std::string::npos) << test.answer << '\n' << sim.err();
        }
    }
    // A release is sent from a task of its own, maybe after its run's wait.
    for (const auto& line : sim.run("")) {
        // This run sends no command and just gathers what arrived late. Without it, the last
        // case's release could be missing from the count below.
        requests.push_back(line);
    }
    // Seven cases must give seven acquisitions and seven releases. The failed and cancelled ones
    // are included, so no way out of the handler may keep the lock.
    EXPECT_EQ(with(requests, "request window acquire_main_window_invisibility_lock").size(), cases.size());
    EXPECT_EQ(with(requests, "request window release_main_window_invisibility_lock").size(), cases.size());
    std::ifstream seen(args);
    const std::string all((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
    // The newline in the searched text marks the end of the echoed arguments, so an extra argument
    // after region would make the count fall short.
    EXPECT_EQ(occurrences(all, "screen-picker --mode region\n"), cases.size()) << all;
}

// Most requests here go straight through the command actor, so the test compares the exact line
// that the receiving actor logs. A settings change and a refused seek follow, where more, or less,
// than forwarding happens.
TEST(PreviewAndPermissionHandlers, RequestsReachTheirActorsUnchanged) {
    // The numeric values of these enumerators are fixed here at compile time, so moving one of
    // them, or inserting another before it, stops the build of this test.
    static_assert(static_cast<int>(quorel_store::RequestPermissionsTaskArgs::Screen) == 0);
    static_assert(static_cast<int>(quorel_store::RequestPermissionsTaskArgs::Accessibility) == 3);
    Sim sim;
    // Pairs of the command sent and the line its actor must log. Odd values pass unchanged: a
    // negative seek, an empty key, a value with spaces around it, an empty session id and a scope
    // naming a project that was not created. Times are printed as floating point, so -5 becomes
    // -5.0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"kind":{"kind":"request.app.permissions.refresh"}})", "request permission refresh"},
        {R"({"kind":{"kind":"request.app.permissions.screen.request"}})",
         R"(request permission request_permission {"kind":"Screen"})"},
        {R"({"kind":{"kind":"request.app.permissions.camera.request"}})",
         R"(request permission request_permission {"kind":"Camera"})"},
        {R"({"kind":{"kind":"request.app.permissions.microphone.request"}})",
         R"(request permission request_permission {"kind":"Microphone"})"},
        {R"({"kind":{"kind":"request.app.permissions.accessibility.request"}})",
         R"(request permission request_permission {"kind":"Accessibility"})"},
        {R"({"kind":{"kind":"request.playback.play"}})", "request playback play"},
        {R"({"kind":{"kind":"request.playback.pause"},"scope":{"kind":"Project","project_id":"nowhere"}})",
         "request playback pause"},
        {R"({"kind":{"kind":"request.playback.seek","time":-5}})", R"(request playback seek {"time":-5.0})"},
        {R"({"kind":{"kind":"request.playback.seek","time":1e10}})", R"(request playback seek {"time":10000000000.0})"},
        {R"({"kind":{"kind":"request.playback.set_parameter","key":"","value":" v "}})",
         R"(request playback set_parameter {"key":"","value":" v "})"},
        {R"({"kind":{"kind":"request.playback.restart"}})", "request playback restart"},
        {R"({"kind":{"kind":"request.player.play","session_id":"s1"}})", R"(request player play {"session_id":"s1"})"},
        {R"({"kind":{"kind":"request.player.pause","session_id":""}})", R"(request player pause {"session_id":""})"},
        {R"({"kind":{"kind":"request.player.seek","session_id":"s1","time":2.5}})",
         R"(request player seek {"session_id":"s1","time":2.5})"},
    };
    for (const auto& [sent, reached] : cases) {
        const auto lines = sim.run(sent);
        // Two lines mean the command and one request, with no patch between them: these requests
        // do not change the store. The assertion also guards the reads by index below.
        ASSERT_EQ(lines.size(), 2U) << sent << '\n' << sim.err();
        EXPECT_TRUE(lines[0].starts_with("command ")) << lines[0];
        EXPECT_EQ(lines[1], reached) << sent;
    }
    // Applied first: the restart follows the new quality's patch.
    const auto lines = sim.run(R"({"kind":{"kind":"settings.playback_quality.update","playback_quality":{"kind":"Best"}}})");
    ASSERT_EQ(lines.size(), 3U) << sim.err();
    EXPECT_TRUE(lines[1].starts_with("patch ") && lines[1].find("Best") != std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "request playback restart");
    // This covers the log of all runs so far, so it has to stand before the refused seek, which
    // writes such a message on purpose.
    EXPECT_EQ(sim.err().find("Failed"), std::string::npos) << sim.err();
    // A time no timeline holds is refused before the actor hears of it.
    const auto refused = sim.run(R"({"kind":{"kind":"request.playback.seek","time":1e300}})");
    // The command's own line is all that comes out. A request line would mean that the playback
    // actor had been told of the seek.
    ASSERT_EQ(refused.size(), 1U) << sim.err();
    EXPECT_TRUE(refused[0].starts_with("command ")) << refused[0];
    // The message names the command and the refused value in the program's own number format, so
    // the 1e300 that was sent reads 1e+300 here. By contrast, the 1e10 seek in the table above is
    // accepted.
    EXPECT_NE(sim.err().find("Failed to handle command: request.playback.seek: time is out of range: 1e+300"),
              std::string::npos)
        << sim.err();
}

}  // namespace
}  // namespace sources_and_preview_handlers_test
