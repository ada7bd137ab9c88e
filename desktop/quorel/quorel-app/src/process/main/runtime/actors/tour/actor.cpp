/*
 * Opens and closes advices by running rules against the store at a fixed period. Each pass reads
 * the tour variables and the open advices together, lets the rules propose new advices, then asks
 * the rules of the open ones whether to close them. The store is not changed directly: each
 * decision goes out as a create or close command. LoopState links the passes, carrying the
 * variables, which build on the previous ones, and the keys of the advices already created, so
 * that none is created twice in the actor's lifetime.
 */
#include "quorel/process/main/runtime/actors/tour/actor.hpp"

#include <algorithm>
#include <functional>

#include "quorel_async/rw_lock.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::tour {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using Sent = std::expected<void, std::string>;

// Without a project id the command keeps its default scope.
GenericCommand advice_command(CommandKind kind, const std::optional<std::string>& project_id) {
    GenericCommand command;
    command.kind = std::move(kind);
    if (project_id) {
        command.scope = quorel_store::Scope{quorel_store::ProjectScope{*project_id}};
    }
    return command;
}

// Returns null when no rule has the id. The pointer is borrowed from the vector's shared_ptr and
// must not outlive it.
template <class Rule>
const Rule* find_rule(const std::vector<std::shared_ptr<const Rule>>& rules, std::string_view id) {
    auto found = std::find_if(rules.begin(), rules.end(), [id](const auto& rule) { return rule->id() == id; });
    return found == rules.end() ? nullptr : found->get();
}

// Takes the actor by value, so this coroutine's frame owns it while the member coroutine run works
// on it.
boost::asio::awaitable<void> run_and_log(TourActor actor) {
    auto ended = co_await actor.run();
    if (!ended) {
        quorel_log::error(kTarget, "Failed to initialize tour actor: {}", ended.error());
    }
}

}  // namespace

// A key without a project hashes as its advice id alone. The project's hash is changed by `* 31 +
// 1` before the XOR; otherwise two equal ids would cancel out to 0. With both hashes at 2, the
// result is 2 ^ 63 = 61.
std::size_t AdviceKeyHash::operator()(const AdviceKey& key) const {
    const std::size_t advice = std::hash<std::string>{}(key.advice_id);
    if (!key.project_id) {
        return advice;
    }
    return advice ^ (std::hash<std::string>{}(*key.project_id) * 31 + 1);
}

const AdviceRules& product_rules() {
    static const AdviceRules rules;
    return rules;
}

boost::asio::awaitable<std::pair<TourVariables, AdviceKeys>> read_tour_state(
    const std::shared_ptr<quorel_store_core::StoreManager>& store, std::optional<TourVariables> previous) {
    // The read guard lives until this coroutine ends. The results are values of their own, so no
    // store lock is held while a pass runs rules or sends commands.
    auto state = co_await store->view()->read();
    const quorel_store::Root& root = state->root;
    TourVariables variables = compute_tour_variables(previous, root);
    AdviceKeys existing;
    for (const auto& [id, advice] : root.app.advices) {
        existing.insert(AdviceKey::global(advice.id));
    }
    for (const auto& [key, project] : root.projects) {
        for (const auto& [id, advice] : project.advices) {
            existing.insert(AdviceKey::project(project.id, advice.id));
        }
    }
    co_return std::pair{std::move(variables), std::move(existing)};
}

TourActor::TourActor(std::shared_ptr<quorel_store_core::StoreManager> store, CommandSender commands)
    : TourActor(std::move(store), std::move(commands), product_rules(), kPassPeriod) {}

TourActor::TourActor(std::shared_ptr<quorel_store_core::StoreManager> store, CommandSender commands,
                     AdviceRules rules, std::chrono::steady_clock::duration period)
    : store_(std::move(store)), commands_(std::move(commands)), rules_(std::move(rules)), period_(period) {}

boost::asio::awaitable<TourActor::LoopState> TourActor::begin() {
    // Without previous variables only the start time is set and no project is listed, so the first
    // pass is the one that sees the projects for the first time.
    auto [variables, existing] = co_await read_tour_state(store_, std::nullopt);
    co_return LoopState{{}, std::move(variables)};
}

boost::asio::awaitable<std::expected<void, std::string>> TourActor::pass(LoopState& state) {
    auto [current, existing] = co_await read_tour_state(store_, state.previous);
    // A failed send is passed up through pass and run, and so ends the actor.
    auto send = [this](GenericCommand command) -> boost::asio::awaitable<Sent> {
        auto sent = co_await commands_.send(std::move(command));
        if (!sent) {
            co_return std::unexpected(std::string(sent.error().message()));
        }
        co_return Sent();
    };

    // While any global advice is open, no further one is created.
    const bool global_open = std::any_of(existing.begin(), existing.end(), [](const AdviceKey& key) { return !key.project_id; });
    if (!global_open) {
        const GlobalRuleContext context{current};
        // The rules are tried in their order, and the first that yields an advice ends the search;
        // the others wait for a later pass.
        for (const auto& rule : rules_.global) {
            if (state.created.contains(AdviceKey::global(std::string(rule->id())))) {
                continue;
            }
            std::optional<quorel_store::Advice> advice = rule->check(context);
            if (!advice) {
                continue;
            }
            // Records the id of the advice, while the check above looks for the id of the rule. A
            // rule must therefore give its advice its own id; find_rule depends on the same match
            // when closing. The id has to be read before the advice is moved into the command.
            state.created.insert(AdviceKey::global(advice->id));
            GenericCommand create = advice_command(CommandKind{CommandKind::AdviceCreate{std::move(*advice)}}, std::nullopt);
            CO_TRY(co_await send(std::move(create)));
            break;
        }
    }

    // One project advice open anywhere holds every project's rules back; the
    // projects of one pass all see the advices as the pass read them.
    const bool project_open = std::any_of(existing.begin(), existing.end(), [](const AdviceKey& key) { return key.project_id.has_value(); });
    if (!project_open) {
        for (const auto& [project_id, project] : current.projects) {
            const ProjectRuleContext context{project_id, project, current};
            for (const auto& rule : rules_.project) {
                if (state.created.contains(AdviceKey::project(project_id, std::string(rule->id())))) {
                    continue;
                }
                std::optional<quorel_store::Advice> advice = rule->check(context);
                if (!advice) {
                    continue;
                }
                state.created.insert(AdviceKey::project(project_id, advice->id));
                GenericCommand create = advice_command(CommandKind{CommandKind::AdviceCreate{std::move(*advice)}}, project_id);
                CO_TRY(co_await send(std::move(create)));
                // Ends the search for this project only. Two projects with a matching rule each
                // get an advice in the same pass.
                break;
            }
        }
    }

    // Only the advices open when the pass read the state: one opened above is
    // considered from the next pass on.
    for (const AdviceKey& key : existing) {
        if (!key.project_id) {
            const GlobalAdviceRule* rule = find_rule(rules_.global, key.advice_id);
            // An advice without a rule stays open, and the warning comes back with each pass that
            // finds it.
            if (rule == nullptr) {
                quorel_log::warn(kTarget, "Could not find advice global rule for {}", key.advice_id);
                continue;
            }
            if (rule->should_close(GlobalRuleContext{current})) {
                GenericCommand close = advice_command(CommandKind{CommandKind::AdviceClose{key.advice_id}}, std::nullopt);
                CO_TRY(co_await send(std::move(close)));
            }
            continue;
        }
        // The variables and the advices come from one read of the state, so
        // the project is always among the variables.
        auto project = current.projects.find(*key.project_id);
        if (project == current.projects.end()) {
            continue;
        }
        const ProjectAdviceRule* rule = find_rule(rules_.project, key.advice_id);
        if (rule == nullptr) {
            quorel_log::warn(kTarget, "Could not find advice project rule for {}", key.advice_id);
            continue;
        }
        if (rule->should_close(ProjectRuleContext{project->first, project->second, current})) {
            GenericCommand close = advice_command(CommandKind{CommandKind::AdviceClose{key.advice_id}}, key.project_id);
            CO_TRY(co_await send(std::move(close)));
        }
    }
    // Moved only at the end, because the rule contexts above are built on `current`.
    state.previous = std::move(current);
    co_return Sent();
}

boost::asio::awaitable<std::expected<void, std::string>> TourActor::run() {
    // The first tick comes at once; a pass that overruns its period lets the
    // ticks it missed come one after another, so the passes catch up.
    auto next = std::chrono::steady_clock::now();
    LoopState state = co_await begin();
    for (;;) {
        co_await quorel_async::sleep_until(next);
        CO_TRY(co_await pass(state));
        // Counts from the planned time, not from now. With a period of 10 s and a first pass that
        // takes 25 s, the ticks for 10 and 20 are already due and run back to back; if they are
        // quick, the next one waits for 30.
        next += period_;
    }
}

void spawn(const quorel_async::Executor& executor, TourActor actor) {
    quorel_async::spawn(executor, run_and_log(std::move(actor)));
}

}  // namespace quorel::process::main::runtime::actors::tour
