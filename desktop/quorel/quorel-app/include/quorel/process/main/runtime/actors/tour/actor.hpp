#pragma once

// The tour actor: twice a second it reads the state, computes the tour
// variables and runs the advice rules over them, opening an advice
// ("advice.create") when a rule's check returns one and closing it
// ("advice.close") when the rule says so. The product defines no rules, so
// the actor only computes and warns about every advice open in the state.
// It has no requests; it runs until a command cannot be sent.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/tour/variables.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel_store {
struct Advice;
}
namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::tour {

inline constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::tour";
inline constexpr std::chrono::milliseconds kPassPeriod{500};

// Where an advice lives: the application's advices (no project id) or one
// project's.
struct AdviceKey {
    std::optional<std::string> project_id;
    std::string advice_id;

    static AdviceKey global(std::string advice_id) { return {std::nullopt, std::move(advice_id)}; }
    static AdviceKey project(std::string project_id, std::string advice_id) {
        return {std::move(project_id), std::move(advice_id)};
    }
    friend bool operator==(const AdviceKey&, const AdviceKey&) = default;
};

struct AdviceKeyHash {
    std::size_t operator()(const AdviceKey& key) const;
};

using AdviceKeys = std::unordered_set<AdviceKey, AdviceKeyHash>;

struct GlobalRuleContext {
    const TourVariables& variables;
};

struct ProjectRuleContext {
    const std::string& project_id;
    const ProjectTourVariables& project;
    const TourVariables& variables;
};

// A rule's id is the id of the advice its check returns.
class GlobalAdviceRule {
public:
    virtual ~GlobalAdviceRule() = default;
    virtual std::string_view id() const = 0;
    virtual std::optional<quorel_store::Advice> check(const GlobalRuleContext& context) const = 0;
    virtual bool should_close(const GlobalRuleContext& context) const = 0;
};

class ProjectAdviceRule {
public:
    virtual ~ProjectAdviceRule() = default;
    virtual std::string_view id() const = 0;
    virtual std::optional<quorel_store::Advice> check(const ProjectRuleContext& context) const = 0;
    virtual bool should_close(const ProjectRuleContext& context) const = 0;
};

// Two ordered lists; their order decides which rule opens its advice first.
struct AdviceRules {
    std::vector<std::shared_ptr<const GlobalAdviceRule>> global;
    std::vector<std::shared_ptr<const ProjectAdviceRule>> project;
};

// The product's lists, both empty, built on first use.
const AdviceRules& product_rules();

// The variables computed from `previous` and the advices open in the state,
// read under the store's read lock and owned by the caller.
boost::asio::awaitable<std::pair<TourVariables, AdviceKeys>> read_tour_state(
    const std::shared_ptr<quorel_store_core::StoreManager>& store, std::optional<TourVariables> previous);

class TourActor {
public:
    TourActor(std::shared_ptr<quorel_store_core::StoreManager> store, CommandSender commands);
    // Other rules and period, for tests.
    TourActor(std::shared_ptr<quorel_store_core::StoreManager> store, CommandSender commands, AdviceRules rules,
              std::chrono::steady_clock::duration period);

    // What lives across passes: the advices this actor opened (never
    // forgotten, so a rule opens its advice once per run) and the variables
    // of the pass before.
    struct LoopState {
        AdviceKeys created;
        TourVariables previous;
    };

    // Returns only with the error of a command that could not be sent.
    boost::asio::awaitable<std::expected<void, std::string>> run();

    // The first read: variables without projects, advices discarded.
    boost::asio::awaitable<LoopState> begin();
    // One pass: open at most one global advice and one per project, then
    // close the advices that were open when the pass read the state.
    boost::asio::awaitable<std::expected<void, std::string>> pass(LoopState& state);

private:
    std::shared_ptr<quorel_store_core::StoreManager> store_;
    CommandSender commands_;
    AdviceRules rules_;
    std::chrono::steady_clock::duration period_;
};

// Starts the loop as a detached task; its end is logged. Cannot fail.
void spawn(const quorel_async::Executor& executor, TourActor actor);

}  // namespace quorel::process::main::runtime::actors::tour
