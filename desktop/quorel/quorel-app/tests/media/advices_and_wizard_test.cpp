// The tour and the wizard: the tour variables across computations, the
// tour's passes over rules of the test's own (one global advice per pass,
// an advice opened once per run, closed from the next pass on) and over the
// product's empty lists (a warning per open advice every pass), and the
// wizard's decision, its wait for the loaded records and its time-out; both
// actors in quorel-actor-sim.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "run_process.hpp"
#include "quorel/process/main/runtime/actors/tour/actor.hpp"
#include "quorel/process/main/runtime/actors/wizard/actor.hpp"
#include "quorel_log_testing/capture.hpp"
#include "support.hpp"

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace tour = actors::tour;
namespace wizard = actors::wizard;
using namespace std::chrono_literals;
using quorel_store::ActiveProjectTool;

// --- Tour variables ---------------------------------------------------------

quorel_store::Scene scene(std::string id, bool script, int takes, std::optional<double> last_script_update = {}) {
    quorel_store::Scene scene;
    scene.id = std::move(id);
    // A default RichText, with no text in it, is enough: the tables below expect the script flag
    // for each scene built with `script` set.
    if (script) {
        scene.script = quorel_store::RichText{};
    }
    scene.last_script_update = last_script_update;
    // Ids run t0, t1 and so on within one scene and start over in the next, so a take id says
    // nothing about its scene. With `takes` at 0 the map stays empty, which is how a scene without
    // a recording is built.
    for (int i = 0; i < takes; ++i) {
        quorel_store::Take take;
        take.id = "t" + std::to_string(i);
        scene.takes.emplace(take.id, take);
    }
    return scene;
}

// Starts from the store's default project and replaces the parts the tests care about. The default
// scenes are cleared first, so the scenes are exactly those passed in; an empty list gives a
// project with no scene at all, like "bare" in the first table.
quorel_store::Project project(std::string id, std::vector<quorel_store::Scene> scenes,
                              ActiveProjectTool tool = ActiveProjectTool::Script) {
    auto project = quorel_store_core::default_project();
    project.id = std::move(id);
    project.active_tool = tool;
    project.scenes.clear();
    for (auto& s : scenes) {
        project.scenes.emplace(s.id, std::move(s));
    }
    return project;
}

// Each project is filed under its own id, so the ids within one root have to differ. An empty list
// gives the root of an app with nothing open.
quorel_store::Root root_of(std::vector<quorel_store::Project> projects) {
    quorel_store::Root root;
    for (auto& p : projects) {
        root.projects.emplace(p.id, std::move(p));
    }
    return root;
}

// The clocks of computation `n`: one second apart on both clocks, the
// system clock at 1000 s after the epoch for n = 0.
tour::TourClocks at(int n) {
    // For example, at(3) is 103 s on the steady clock and 1003 s on the system clock. Fixed
    // instants let the tests compare first-seen and start times exactly.
    return {std::chrono::steady_clock::time_point(std::chrono::seconds(100 + n)),
            std::chrono::system_clock::time_point(std::chrono::seconds(1000 + n))};
}

// The flags of one entry, in field order, as text: easy to compare and read.
std::string flags(const tour::ProjectTourVariables& v) {
    std::string out;
    // The expected strings in the table depend on this order. "0001001" has the fourth and seventh
    // flags set: there is a script, and every scene has takes. Moving a field here shifts the
    // meaning of every such string.
    for (bool flag : {v.has_used_record_tool, v.has_used_edit_tool, v.had_no_script_at_first_sight, v.has_script,
                      v.had_no_takes_at_first_sight, v.has_takes, v.every_scene_has_takes}) {
        out += flag ? '1' : '0';
    }
    return out;
}

// The steps form one chain: each computation receives the result of the one before. A row's
// expectation therefore depends on the rows above it, and inserting or moving a row changes the
// flags and the first-seen instants of those that follow.
TEST(TourVariables, FirstSightFixedAndStickyFactsAcrossComputations) {
    // Each step is one computation over the state of that moment; `expected`
    // is the flags of each project after it (absent: no entry).
    // Flags: record, edit, no-script-at-first, script, no-takes-at-first,
    // takes, every-scene-has-takes.
    struct Step {
        const char* what;
        std::vector<quorel_store::Project> projects;
        // Keyed by project id and compared as a whole map, so an entry too many fails a step just
        // as a wrong flag does.
        std::map<std::string, std::string> expected;
    };
    // Two details are easy to miss. "bare" has no scenes, and its last flag stays 0: having no
    // scene without takes does not count as every scene having takes. In the last step "new" comes
    // back with one take and the record tool active, giving "1010001": the tool and the
    // every-scene flag count at first sight, while the takes flag waits for a later computation,
    // as it did for "old", which went from "0001001" to "0001011".
    const std::vector<Step> steps = {
        {"the first computation records no project",
         {project("old", {scene("s1", true, 1)}), project("new", {scene("s1", false, 0), scene("s2", false, 0)}),
          project("bare", {})},
         {}},
        {"first sight: takes already there do not count as recorded",
         {project("old", {scene("s1", true, 1)}), project("new", {scene("s1", false, 0), scene("s2", false, 0)}),
          project("bare", {})},
         {{"old", "0001001"}, {"new", "0010100"}, {"bare", "0010100"}}},
        {"the takes are seen from the next computation; a first take and the record tool on the new project",
         {project("old", {scene("s1", true, 1)}),
          project("new", {scene("s1", true, 1), scene("s2", false, 0)}, ActiveProjectTool::Record),
          project("bare", {}, ActiveProjectTool::Edit)},
         {{"old", "0001011"}, {"new", "1011110"}, {"bare", "0110100"}}},
        {"back to the script tool, script removed: sticky facts stay; every scene recorded",
         {project("old", {scene("s1", true, 1)}),
          project("new", {scene("s1", false, 1), scene("s2", false, 2)}, ActiveProjectTool::Script),
          project("bare", {})},
         {{"old", "0001011"}, {"new", "1011111"}, {"bare", "0110100"}}},
        {"a new scene without takes: every-scene-has-takes stays",
         {project("old", {scene("s1", true, 1)}),
          project("new", {scene("s1", false, 1), scene("s2", false, 2), scene("s3", false, 0)}),
          project("bare", {})},
         {{"old", "0001011"}, {"new", "1011111"}, {"bare", "0110100"}}},
        {"closing drops the entry", {project("old", {scene("s1", true, 1)})}, {{"old", "0001011"}}},
        {"opened again: seen for the first time again",
         {project("old", {scene("s1", true, 1)}), project("new", {scene("s1", false, 1)}, ActiveProjectTool::Record)},
         {{"old", "0001011"}, {"new", "1010001"}}},
    };
    // Empty for the first step, meaning no computation has been made yet. That is why the first
    // row expects no entries although three projects are open, and the same projects do get
    // entries in the second row.
    std::optional<tour::TourVariables> previous;
    for (std::size_t n = 0; n < steps.size(); ++n) {
        SCOPED_TRACE(steps[n].what);
        auto next = tour::compute_tour_variables(previous, root_of(steps[n].projects), at(static_cast<int>(n)));
        // The start instant belongs to the whole chain: it stays at 100 s on the steady clock in
        // each step, although the clocks passed in move on by a second each time.
        EXPECT_EQ(next.started_at, at(0).monotonic);
        std::map<std::string, std::string> got;
        for (const auto& [id, entry] : next.projects) {
            got[id] = flags(entry);
        }
        EXPECT_EQ(got, steps[n].expected);
        previous = std::move(next);
    }
    // "old" was first seen by the second computation and kept that instant;
    // "new", gone and back, by the last.
    EXPECT_EQ(previous->projects.at("old").first_seen_at, at(1).monotonic);
    // With seven steps the last one is at(6), 106 s. An entry that had survived the closing would
    // still carry 101 s, the instant "new" was first seen.
    EXPECT_EQ(previous->projects.at("new").first_seen_at, at(static_cast<int>(steps.size()) - 1).monotonic);
}

TEST(TourVariables, SecondsSinceTheNewestScriptChangeInThePast) {
    struct Case {
        const char* what;
        std::vector<quorel_store::Scene> scenes;
        // Clock minus newest change, present when above zero: 1000.25 - 990.0 gives 10.25. A
        // change at 1000.25 gives a difference of 0 and so no value. When the newest is 2000.0
        // there is no value either; the older 900.0 is not used in its place.
        std::optional<double> expected;
    };
    // The computation's system clock reads 1000.25 s.
    const std::vector<Case> cases = {
        {"no scene records a change", {scene("s1", true, 0)}, std::nullopt},
        {"the newest of the scenes", {scene("s1", true, 0, 900.0), scene("s2", true, 0, 990.0)}, 10.25},
        {"the newest lies in the future (clock changed)", {scene("s1", true, 0, 900.0), scene("s2", true, 0, 2000.0)},
         std::nullopt},
        {"the newest is now", {scene("s1", true, 0, 1000.25)}, std::nullopt},
    };
    tour::TourClocks clocks = at(0);
    // Only the system clock moves, since the script changes are given in its seconds. Quarters of
    // a second are exact in binary, so the resulting doubles can be compared for equality.
    clocks.system += 250ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first computation of a chain records no project, so an empty one has to come first;
        // without it `both` would have no "p" and at() would throw.
        auto first = tour::compute_tour_variables(std::nullopt, root_of({}), clocks);
        auto both = tour::compute_tour_variables(first, root_of({project("p", c.scenes)}), clocks);
        EXPECT_EQ(both.projects.at("p").seconds_since_last_script_update, c.expected);
    }
}

// --- Tour passes ------------------------------------------------------------

quorel_store::Advice advice(std::string id) {
    quorel_store::Advice advice;
    advice.id = std::move(id);
    // Reads `advice.id`, since `id` has been moved from by now. create_text spells out the same
    // "about ..." message and a null element_tour_id, so a change to this advice has to be made
    // there as well.
    advice.message = "about " + advice.id;
    return advice;
}

// A rule whose answers the test sets, counting its checks.
template <class Base, class Context>
class TestRule final : public Base {
public:
    explicit TestRule(std::string id) : id_(std::move(id)) {}
    std::string_view id() const override { return id_; }
    std::optional<quorel_store::Advice> check(const Context&) const override {
        // Counted before the answer is chosen, so a check that opens nothing counts too. Calls of
        // should_close are not counted, which lets the tests tell a pass that asks whether to
        // close from one that looks for something to open.
        ++checks;
        return opens ? std::optional(advice(id_)) : std::nullopt;
    }
    bool should_close(const Context&) const override { return closes; }

    // Mutable because check() is const. Atomic because a spawned actor calls the rule on a runtime
    // thread while the test thread reads the count.
    mutable std::atomic<int> checks = 0;
    std::atomic<bool> opens = true;
    std::atomic<bool> closes = false;

private:
    std::string id_;
};
using GlobalRule = TestRule<tour::GlobalAdviceRule, tour::GlobalRuleContext>;
using ProjectRule = TestRule<tour::ProjectAdviceRule, tour::ProjectRuleContext>;

std::string create_text(const std::string& id, const std::string& scope) {
    // The comparison is by text, so the field order and the explicit nulls have to match what
    // to_json_text writes. `scope` goes in as raw JSON: pass "null" for a global advice or the
    // result of project_scope. The id is not escaped, so it must be free of quotes and
    // backslashes.
    return R"({"kind":{"kind":"advice.create","advice":{"id":")" + id + R"(","message":"about )" + id +
           R"(","element_tour_id":null}},"scope":)" + scope + R"(,"transaction":null,"interaction":null,"source_window":null})";
}
std::string close_text(const std::string& id, const std::string& scope) {
    // Has the same envelope as create_text, but a close names just the advice's id, so the scope
    // alone tells apart the same advice in two projects.
    return R"({"kind":{"kind":"advice.close","id":")" + id + R"("},"scope":)" + scope +
           R"(,"transaction":null,"interaction":null,"source_window":null})";
}
std::string project_scope(const std::string& id) { return R"({"kind":"Project","project_id":")" + id + R"("})"; }

// The fixture plays the part of the command actor. Most tests call pass() directly instead of
// spawning the tour, so each pass happens at a known moment and its commands reach the store
// before the next one starts.
class TourPasses : public ::testing::Test {
protected:
    TourPasses() {
        // Two projects, so that the tests can tell a limit per project from a limit for the whole
        // app. Their contents do not matter to the rules used here, which ignore the context.
        quorel::media_test::create_project(runtime, *store, project("p1", {scene("s1", false, 0)}));
        quorel::media_test::create_project(runtime, *store, project("p2", {scene("s1", false, 0)}));
        // Drops what has been logged up to here, including lines from creating the projects, so a
        // test's first look at the log starts empty.
        capture.take();
    }

    // One pass; then the commands it sent, applied as the command actor
    // would, as JSON texts in the order sent (sorted: the order of the
    // projects is not fixed).
    std::vector<std::string> pass(tour::TourActor& actor, tour::TourActor::LoopState& state) {
        EXPECT_TRUE(runtime.block_on(actor.pass(state)).has_value());
        std::vector<std::string> out = sent();
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::string> sent() {
        std::vector<std::string> out;
        // Ends as soon as nothing is waiting in the channel, without blocking. It is therefore
        // meant to be called once the pass that sends has returned.
        while (auto command = receiver.try_recv()) {
            out.push_back(quorel_store::to_json_text(*command));
            // This is what makes an advice open or closed for the following pass, which reads the
            // store and not the channel. If the commands were merely collected, a pass after an
            // opening would not find the advice it has to close. The text is taken first because
            // the command is moved away here.
            EXPECT_TRUE(runtime.block_on(store->apply_command(std::move(*command))).has_value());
        }
        return out;
    }

    // The tour's warnings since the last call.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        // take() empties the whole capture, so lines of other targets and levels are lost here as
        // well. A test that looks for errors has to read `capture` itself.
        for (const auto& line : capture.take()) {
            if (line.target == tour::kTarget && line.level == quorel_log::Level::Warn) {
                out.push_back(line.message);
            }
        }
        return out;
    }

    // Changes the store directly, as another sender's command would, without going through the
    // channel. Leaving out `project_id` keeps the command's default scope, which makes an advice
    // global.
    void apply(quorel_store::CommandKind kind, std::optional<std::string> project_id = std::nullopt) {
        quorel_store::GenericCommand command;
        command.kind = std::move(kind);
        if (project_id) {
            command.scope = quorel_store::Scope{quorel_store::ProjectScope{*project_id}};
        }
        // A failure here returns from this helper alone; the calling test is marked as failed but
        // carries on.
        ASSERT_TRUE(runtime.block_on(store->apply_command(std::move(command))).has_value());
    }

    quorel_log::testing::CapturingLogger& capture = quorel_log::testing::captured_log();
    // Has threads of its own, so a spawned tour makes progress while the test thread sleeps
    // between looks at the log.
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("tour-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store = quorel_store_core::StoreManager::create();
    std::pair<actors::CommandSender, actors::CommandReceiver> channel =
        quorel_async::mpsc::channel<quorel_store::GenericCommand>(actors::kCommandChannelCapacity);
    // The two references give the ends of the channel short names. They must stay below `channel`,
    // because members are initialised in the order they are declared.
    actors::CommandSender& sender = channel.first;
    actors::CommandReceiver& receiver = channel.second;
};

TEST_F(TourPasses, OneGlobalAdvicePerPassOpenedOnceAndClosedFromTheNextPass) {
    auto first = std::make_shared<GlobalRule>("first");
    auto second = std::make_shared<GlobalRule>("second");
    first->closes = true;  // already true in the pass that opens it
    // The first list holds the global rules and the second the project rules. The position within
    // a list is the priority, so swapping `first` and `second` would change each expectation
    // below.
    tour::TourActor actor(store, sender, tour::AdviceRules{{first, second}, {}}, tour::kPassPeriod);
    auto state = runtime.block_on(actor.begin());
    // p1 and p2 are already in the store, but begin() makes the first computation of the chain,
    // and that one records no project.
    EXPECT_TRUE(state.previous.projects.empty());

    // Both would open: only the first in list order does.
    EXPECT_EQ(pass(actor, state), std::vector<std::string>{create_text("first", "null")});
    // `created` is what keeps a rule from opening its advice twice in a run. It is separate from
    // the store's open advices: the key stays after the close, as the last comparison of this test
    // shows.
    EXPECT_EQ(state.created, tour::AdviceKeys{tour::AdviceKey::global("first")});
    EXPECT_EQ(second->checks.load(), 0);

    // A global advice is open: no check; it closes now.
    EXPECT_EQ(pass(actor, state), std::vector<std::string>{close_text("first", "null")});
    EXPECT_EQ(first->checks.load(), 1);
    EXPECT_EQ(second->checks.load(), 0);

    // The first rule is never asked again, though its advice was closed.
    EXPECT_EQ(pass(actor, state), std::vector<std::string>{create_text("second", "null")});
    EXPECT_EQ(first->checks.load(), 1);
    EXPECT_EQ(second->checks.load(), 1);

    // Open, not to be closed: nothing.
    EXPECT_TRUE(pass(actor, state).empty());
    EXPECT_TRUE(pass(actor, state).empty());
    EXPECT_EQ(state.created, (tour::AdviceKeys{tour::AdviceKey::global("first"), tour::AdviceKey::global("second")}));
    // Both advices had their rule in the list while they were open, so the tour had nothing to
    // warn about.
    EXPECT_TRUE(warnings().empty());
}

TEST_F(TourPasses, ProjectAdvicesOnePerProjectAndNoneWhileOneIsOpenAnywhere) {
    auto tip = std::make_shared<ProjectRule>("tip");
    auto hint = std::make_shared<ProjectRule>("hint");
    tour::TourActor actor(store, sender, tour::AdviceRules{{}, {tip, hint}}, tour::kPassPeriod);
    auto state = runtime.block_on(actor.begin());

    // One advice for each project in the same pass.
    EXPECT_EQ(pass(actor, state), (std::vector<std::string>{create_text("tip", project_scope("p1")),
                                                            create_text("tip", project_scope("p2"))}));
    // The search stops at the first rule that opens, for each project on its own: "tip" opened in
    // both, so "hint" was not reached in either.
    EXPECT_EQ(hint->checks.load(), 0);

    // A project advice is open: no project rule is asked, for any project.
    const int checks = tip->checks.load();
    EXPECT_TRUE(pass(actor, state).empty());
    EXPECT_EQ(tip->checks.load(), checks);
    EXPECT_EQ(hint->checks.load(), 0);

    // One rule object answers for both projects, so this single switch closes the advice in p1 and
    // in p2 during the same pass.
    tip->closes = true;
    EXPECT_EQ(pass(actor, state), (std::vector<std::string>{close_text("tip", project_scope("p1")),
                                                            close_text("tip", project_scope("p2"))}));

    // "tip" was opened in both projects: "hint" follows.
    EXPECT_EQ(pass(actor, state), (std::vector<std::string>{create_text("hint", project_scope("p1")),
                                                            create_text("hint", project_scope("p2"))}));
    // Two rules in two projects make four keys: what has been opened is remembered per project, so
    // "tip" in p1 does not use up "tip" in p2.
    EXPECT_EQ(state.created.size(), 4U);
}

TEST_F(TourPasses, AnAdviceWithoutItsRuleIsLeftOpenWithAWarning) {
    auto tip = std::make_shared<ProjectRule>("tip");
    // Keeps "tip" from opening anything even if it were asked, so a regression shows up in the
    // check count at the end and not as an extra command.
    tip->opens = false;
    tour::TourActor actor(store, sender, tour::AdviceRules{{}, {tip}}, tour::kPassPeriod);
    auto state = runtime.block_on(actor.begin());
    // Both ids are unknown to the actor's lists: "welcome" has no scope and is looked up among the
    // global rules, "stranger" belongs to p2 and is looked up among the project rules.
    apply(quorel_store::CommandKind{quorel_store::CommandKind::AdviceCreate{advice("welcome")}});
    apply(quorel_store::CommandKind{quorel_store::CommandKind::AdviceCreate{advice("stranger")}}, "p2");
    // Two passes, because the warning repeats for as long as the advice is open. An empty result
    // in each shows that an advice without a rule is not closed either.
    for (int n = 0; n < 2; ++n) {
        EXPECT_TRUE(pass(actor, state).empty());
        auto got = warnings();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"Could not find advice global rule for welcome",
                                                 "Could not find advice project rule for stranger"}));
    }
    EXPECT_EQ(tip->checks.load(), 0);  // a project advice is open
}

TEST_F(TourPasses, TheProductsEmptyListsWarnAboutEveryOpenAdviceEveryPass) {
    apply(quorel_store::CommandKind{quorel_store::CommandKind::AdviceCreate{advice("welcome")}});
    apply(quorel_store::CommandKind{quorel_store::CommandKind::AdviceCreate{advice("tip")}}, "p1");
    // Without a rule list and a period the actor takes the product's own. It runs by itself from
    // here on, so the test can only watch its log; anything it sent would wait in the channel
    // until the check at the end.
    tour::spawn(runtime.executor(), tour::TourActor(store, sender));
    const std::string global = "Could not find advice global rule for welcome";
    const std::string project = "Could not find advice project rule for tip";
    // Passes come every 500 ms: wait for three of them. A late pass lets
    // the ones it missed follow at once, so more may come in one look.
    std::vector<std::string> got;
    // Gives up after about 1000 x 10 ms = 10 s, well above the second or so that three passes
    // need. Polling in small steps keeps the usual run short.
    for (int i = 0; i < 1000 && std::count(got.begin(), got.end(), project) < 3; ++i) {
        std::this_thread::sleep_for(10ms);
        for (auto& line : warnings()) {
            got.push_back(std::move(line));
        }
    }
    const auto projects = std::count(got.begin(), got.end(), project);
    const auto globals = std::count(got.begin(), got.end(), global);
    EXPECT_GE(projects, 3);
    // Every pass warns about both; the last one may be seen halfway.
    EXPECT_GE(globals, projects - 1);
    EXPECT_LE(globals, projects + 1);
    // The two texts account for every line collected, so the tour gave no other warning.
    EXPECT_EQ(static_cast<std::size_t>(globals + projects), got.size());

    // Closed by another sender: its warnings stop. A pass that read the state
    // before the close still warns about it; a pass warns about the global
    // advice before the project's, so two project warnings in a row show a
    // pass that read the state after the close. Two more passes follow it.
    apply(quorel_store::CommandKind{quorel_store::CommandKind::AdviceClose{"welcome"}});
    got.clear();
    // Index just past the second of two neighbouring project warnings, with 0 for not found yet.
    // For global, project, project the pair ends at index 2, so `settled` becomes 3 and the loop
    // goes on until five lines are there.
    std::size_t settled = 0;
    for (int i = 0; i < 2000 && (settled == 0 || got.size() < settled + 2); ++i) {
        std::this_thread::sleep_for(10ms);
        for (auto& line : warnings()) {
            got.push_back(std::move(line));
        }
        // Searches from the start at each look, because the pair may be split between two looks.
        // Once found, the position is kept, so later lines cannot move it.
        for (std::size_t k = 1; settled == 0 && k < got.size(); ++k) {
            if (got[k - 1] == project && got[k] == project) {
                settled = k + 1;
            }
        }
    }
    ASSERT_NE(settled, 0U) << ::testing::PrintToString(got);
    // Also guards the iterator arithmetic below, and makes sure there are two lines to judge: with
    // none after the pair, the count would match trivially.
    ASSERT_GE(got.size(), settled + 2);
    EXPECT_EQ(static_cast<std::size_t>(std::count(got.begin() + static_cast<std::ptrdiff_t>(settled), got.end(), project)),
              got.size() - settled)
        << ::testing::PrintToString(got);
    // With no rules there is nothing to open and no one to say that an advice should close, so the
    // tour sent no command in all these passes.
    EXPECT_TRUE(sent().empty());
}

TEST_F(TourPasses, AFailedSendEndsTheActorWithAnError) {
    // These names hide the fixture's `sender` and `receiver`. The channel is the test's own, so
    // its receiving end can be destroyed before the actor starts.
    auto [sender, receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(4);
    { auto dropped = std::move(receiver); }
    // Opens by default, so the very first pass has a command to send and runs into the closed
    // channel.
    auto welcome = std::make_shared<GlobalRule>("welcome");
    tour::spawn(runtime.executor(),
                tour::TourActor(store, std::move(sender), tour::AdviceRules{{welcome}, {}}, 10ms));
    std::vector<std::string> errors;
    for (int i = 0; i < 500 && errors.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        // Reads the capture directly, since warnings() would take the error line and drop it.
        for (const auto& line : capture.take()) {
            if (line.target == tour::kTarget && line.level == quorel_log::Level::Error) {
                errors.push_back(line.message);
            }
        }
    }
    ASSERT_EQ(errors.size(), 1U);
    // Only the actor's own prefix is compared; the rest of the line comes from the error it was
    // given.
    EXPECT_TRUE(errors[0].starts_with("Failed to initialize tour actor: ")) << errors[0];
    // Five periods of 10 ms, enough for a tour that was still running to ask its rule again and
    // raise the count.
    std::this_thread::sleep_for(50ms);  // ended: no further pass asks its rule
    EXPECT_EQ(welcome->checks.load(), 1);
}

// --- Wizard -----------------------------------------------------------------

struct Records {
    // The two records the wizard's decision reads, kept together so that a table row can change
    // both with one function.
    quorel_store::Permissions permissions;
    quorel_store::Activity activity;
};

// Every step done: get-started clicked and every permission granted.
Records all_done() {
    Records r;
    // The loaded flags matter to the actor tests, where load() overwrites them. The skip flags
    // keep their defaults, so taking away a single permission is enough to make a step missing.
    r.permissions.loaded = true;
    r.permissions.has_camera_permission = true;
    r.permissions.has_microphone_permission = true;
    r.permissions.has_accessibility_permission = true;
    r.permissions.has_screen_capture_permission = true;
    r.activity.loaded = true;
    r.activity.has_clicked_get_started = true;
    return r;
}

TEST(Wizard, AStepIsMissingUnlessGetStartedAndEveryPermissionGrantedOrSkipped) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*change)(Records&);
        bool missing;
    };
    const Case cases[] = {
        {"every step done", [](Records&) {}, false},
        {"get-started not clicked, whatever the permissions", [](Records& r) { r.activity.has_clicked_get_started = false; }, true},
        {"camera missing but skipped",
         [](Records& r) {
             r.permissions.has_camera_permission = false;
             r.activity.has_skipped_camera_permissions = true;
         },
         false},
        {"camera missing", [](Records& r) { r.permissions.has_camera_permission = false; }, true},
        {"microphone missing", [](Records& r) { r.permissions.has_microphone_permission = false; }, true},
        {"microphone skipped",
         [](Records& r) {
             r.permissions.has_microphone_permission = false;
             r.activity.has_skipped_microphone_permissions = true;
         },
         false},
        {"accessibility missing", [](Records& r) { r.permissions.has_accessibility_permission = false; }, true},
        {"accessibility skipped",
         [](Records& r) {
             r.permissions.has_accessibility_permission = false;
             r.activity.has_skipped_accessibility_permissions = true;
         },
         false},
        {"screen capture missing, not skipped", [](Records& r) { r.permissions.has_screen_capture_permission = false; }, true},
        {"screen capture skipped",
         [](Records& r) {
             r.permissions.has_screen_capture_permission = false;
             r.activity.has_skipped_screen_recording_permissions = true;
         },
         false},
        {"nothing granted, everything skipped, get-started clicked",
         [](Records& r) {
             r.permissions = quorel_store::Permissions{};
             r.activity.has_skipped_camera_permissions = true;
             r.activity.has_skipped_microphone_permissions = true;
             r.activity.has_skipped_accessibility_permissions = true;
             r.activity.has_skipped_screen_recording_permissions = true;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made afresh for each row, so a row's result comes from its own change alone and the rows
        // can be reordered freely.
        Records r = all_done();
        c.change(r);
        EXPECT_EQ(wizard::is_step_missing(r.permissions, r.activity), c.missing);
    }
}

class WizardActor : public ::testing::Test {
protected:
    WizardActor() { capture.take(); }

    // `permissions` and `activity` replace the loaded flags inside `records`. The permissions go
    // in before the activity, as two commands, so a waiting actor may see the store between them;
    // with the activity loaded last, both records are complete when the wait can end.
    void load(bool permissions, bool activity, Records records = all_done()) {
        records.permissions.loaded = permissions;
        records.activity.loaded = activity;
        apply(quorel_store::CommandKind{quorel_store::CommandKind::AppPermissionsUpdate{records.permissions}});
        apply(quorel_store::CommandKind{quorel_store::CommandKind::AppActivityUpdate{records.activity}});
    }
    void apply(quorel_store::CommandKind kind) {
        quorel_store::GenericCommand command;
        command.kind = std::move(kind);
        ASSERT_TRUE(runtime.block_on(store->apply_command(std::move(command))).has_value());
    }
    // Each call makes a new actor on the same store and channel. A test that has to stop it must
    // keep the returned object, since that is where it reaches `stop`.
    wizard::WizardActor actor(std::chrono::steady_clock::duration timeout = wizard::kLoadTimeout) {
        return wizard::WizardActor{store, sender, timeout};
    }
    // The commands the actor sent, as JSON texts.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        while (auto command = receiver.try_recv()) {
            // Unlike the tour's fixture, nothing is applied to the store: the wizard decides once,
            // and no later step of these tests reads the result.
            out.push_back(quorel_store::to_json_text(*command));
        }
        return out;
    }
    std::vector<quorel_log::testing::CapturedLine> logged() {
        std::vector<quorel_log::testing::CapturedLine> out;
        for (auto& line : capture.take()) {
            // Keeps the lines of all levels, so an empty result means the wizard said nothing at
            // all, neither the detection message nor an error.
            if (line.target == wizard::kTarget) {
                out.push_back(std::move(line));
            }
        }
        return out;
    }

    // Compared as text with the output of to_json_text, so the order of the fields counts.
    const std::string open_text =
        R"({"kind":{"kind":"app.wizard_dialog.open","dialog":{}},"scope":null,"transaction":null,"interaction":null,"source_window":null})";
    quorel_log::testing::CapturingLogger& capture = quorel_log::testing::captured_log();
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("wizard-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store = quorel_store_core::StoreManager::create();
    std::pair<actors::CommandSender, actors::CommandReceiver> channel =
        quorel_async::mpsc::channel<quorel_store::GenericCommand>(8);
    actors::CommandSender& sender = channel.first;
    actors::CommandReceiver& receiver = channel.second;
};

TEST_F(WizardActor, LoadedAtStartWithAMissingStepOpensTheWizardOnce) {
    Records records = all_done();
    records.activity.has_clicked_get_started = false;
    load(true, true, records);
    // run() has to return by itself after its decision; block_on would hang if it went on watching
    // the store.
    runtime.block_on(wizard::run(actor()));
    EXPECT_EQ(sent(), std::vector<std::string>{open_text});
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, quorel_log::Level::Info);
    EXPECT_EQ(lines[0].message, "Detected missing wizard step, opening wizard dialog");
}

TEST_F(WizardActor, NothingMissingSendsNothing) {
    load(true, true);
    runtime.block_on(wizard::run(actor()));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged().empty());
}

TEST_F(WizardActor, WaitsForTheActivityRecordToLoad) {
    Records records = all_done();
    // A missing step from the start, so an early look that ignored the loaded flag would open the
    // wizard and fail the check after the sleep.
    records.permissions.has_screen_capture_permission = false;
    load(true, false, records);
    // Spawned, not blocked on, because the test has to load the activity record while the actor is
    // waiting.
    auto done = runtime.spawn(wizard::run(actor()));
    std::this_thread::sleep_for(250ms);  // a few attempts find the activity not loaded
    EXPECT_TRUE(sent().empty());
    load(true, true, records);
    ASSERT_TRUE(done.blocking_join().has_value());
    EXPECT_EQ(sent(), std::vector<std::string>{open_text});
}

TEST_F(WizardActor, RecordsNeverLoadedTimeOutWithoutOpening) {
    EXPECT_EQ(wizard::kLoadTimeout, 5s);
    Records records = all_done();
    // A step is missing here too, so the empty channel shows that the time-out does not fall back
    // to opening the wizard on records that are not loaded.
    records.activity.has_clicked_get_started = false;
    load(true, false, records);
    // A short limit in place of the product's 5 s, which is checked separately above, keeps the
    // test fast.
    runtime.block_on(wizard::run(actor(300ms)));
    EXPECT_TRUE(sent().empty());
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, quorel_log::Level::Error);
    EXPECT_EQ(lines[0].message, "Failed to initialize wizard actor: Unable to wait for condition, timed out");
}

TEST_F(WizardActor, AStopEndsTheWaitQuietlyBeforeItsTimeOut) {
    load(true, false);
    // An hour, so that a return of the join can only come from the stop and not from the time-out.
    auto stopped = actor(1h);
    auto done = runtime.spawn(wizard::run(stopped));
    // Nothing orders this against the start of the spawned run, so the stop may arrive before the
    // wait begins or during it. Both have to end without a command or a log line.
    stopped.stop.cancel();
    ASSERT_TRUE(done.blocking_join().has_value());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged().empty());
}

TEST_F(WizardActor, AClosedCommandChannelIsLogged) {
    Records records = all_done();
    records.activity.has_clicked_get_started = false;
    load(true, true, records);
    // Closed before the run, so the decision is still made and the send of the open command is
    // what fails.
    receiver.close();
    runtime.block_on(wizard::run(actor()));
    auto lines = logged();
    // The detection message is logged before the send is tried, so the error is the second line.
    // The count is asserted first because lines[1] is read below.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1].level, quorel_log::Level::Error);
    EXPECT_TRUE(lines[1].message.starts_with("Failed to initialize wizard actor: ")) << lines[1].message;
}

// --- In quorel-actor-sim ----------------------------------------------------

TEST(ActorSimTourAndWizard, TheWizardOpensOnceAndTheTourWarnsAboutAnAdvice) {
    quorel::testing::TempDir home;
    auto env = quorel::testing::test_env(home.path());
    // Points PulseAudio clients at a socket that does not exist in the temporary home, so the
    // outcome does not depend on a sound server running on the machine.
    env["PULSE_SERVER"] = "unix:" + (home.path() / "no-sound-server").string();
    quorel::testing::LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", {}, env);
    // The common tail of the three commands. Each line closes its own "kind" object, and this adds
    // the remaining fields and closes the outer one.
    const std::string envelope_end = R"(,"scope":null,"transaction":null,"interaction":null,"source_window":null})";
    // One JSON object per line. Screen capture is neither granted nor skipped, so the wizard has a
    // step to report once both records are loaded. The final wait of 1.5 s keeps the process alive
    // for about three tour passes at 500 ms each, time enough for the warning about "welcome".
    sim.write_input(
        R"({"kind":{"kind":"app.permissions.update","update":{"loaded":true,"has_camera_permission":true,)"
        R"("has_microphone_permission":true,"has_accessibility_permission":true,"has_screen_capture_permission":false}})" +
        envelope_end + "\n" +
        R"({"kind":{"kind":"app.activity.update","update":{"loaded":true,"has_clicked_get_started":true,)"
        R"("has_skipped_screen_recording_permissions":false,"has_skipped_camera_permissions":false,)"
        R"("has_skipped_microphone_permissions":false,"has_skipped_accessibility_permissions":false,)"
        R"("recent_projects":{},"latest_project_sources_configs":[]}})" +
        envelope_end + "\n" +
        R"({"kind":{"kind":"advice.create","advice":{"id":"welcome","message":"Hi","element_tour_id":null}})" +
        envelope_end + "\n" + R"({"op":"wait","seconds":1.5})" "\n");
    sim.close_input();
    // The process has to end by itself once its input is used up; the 60 s are an upper limit for
    // a slow machine. Its error output is printed on failure because the actors' log lines go
    // there.
    ASSERT_EQ(sim.wait(60s), 0) << sim.err();
    std::vector<std::string> commands;
    for (const auto& line : quorel::testing::lines_of(sim.out())) {
        if (line.starts_with("command ")) {
            commands.push_back(line);
        }
    }
    // The keys stand in alphabetical order here, unlike in `open_text`, so the two texts cannot be
    // shared. Comparing the whole list also shows that the wizard opened once and that the tour
    // sent nothing.
    EXPECT_EQ(commands, std::vector<std::string>{
                            R"(command {"interaction":null,"kind":{"dialog":{},"kind":"app.wizard_dialog.open"},)"
                            R"("scope":null,"source_window":null,"transaction":null})"})
        << sim.out();
    // Searched for and not counted, since the number of passes within the wait can vary.
    EXPECT_NE(sim.err().find("Could not find advice global rule for welcome"), std::string::npos) << sim.err();
}

}  // namespace
