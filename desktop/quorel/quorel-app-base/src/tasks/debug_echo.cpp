/*
 * Implements a debug task that sends a number of progress updates, waits out a delay and returns
 * the text it was given, or aborts the process on request. Its arguments, result and updates are
 * plain structs wrapped in payload classes, which write them as JSON and expose them through a
 * type and an untyped pointer. The registrars tie each type name to the function that reads it
 * back from JSON. At run time the task checks the payload type, then alternates between sending
 * updates and waiting, with cancellation watched during each wait.
 */
#include "quorel/tasks/debug_echo.hpp"

#ifdef QUOREL_DEBUG_TASKS

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_json/codec.hpp"
#include "quorel_json/debug.hpp"

namespace quorel::tasks::debug_echo {
namespace {

using quorel_task::Family;

// Carries the arguments behind the general task interface. type() and value() belong together: run
// compares the first with the expected type before it casts the second, so both must speak of the
// same struct.
class EchoArgsPayload final : public quorel_task::TaskArgs {
public:
    explicit EchoArgsPayload(DebugEchoTaskArgs value) : value_(std::move(value)) {}
    void write(quorel_json::Writer& writer) const override {
        // The count must equal the number of keys written below, so a new field means changing it,
        // the key list in kEchoArgsFields and the switch in read_echo_args.
        writer.begin_object(4);
        writer.key("text");
        writer.string(value_.text);
        writer.key("delay_ms");
        writer.u64(value_.delay_ms);
        writer.key("updates");
        writer.u64(value_.updates);
        writer.key("crash");
        writer.boolean(value_.crash);
        writer.end_object();
    }
    const std::type_info& type() const override { return typeid(DebugEchoTaskArgs); }
    std::string_view type_name() const override { return "DebugEchoTaskArgs"; }
    void write_debug(std::string& out) const override {
        out += "DebugEchoTaskArgs { text: ";
        quorel_json::debug_string(out, value_.text);
        out += " }";
    }
    // The pointer leads into this payload and is valid only as long as the payload lives.
    const void* value() const override { return &value_; }
    // The same for all arguments; it does not depend on the wrapped value.
    quorel_task::Affinity affinity() const override { return {{"debug_echo", "true"}}; }

private:
    DebugEchoTaskArgs value_;
};

class EchoResultPayload final : public quorel_task::TaskResult {
public:
    explicit EchoResultPayload(DebugEchoTaskResult value) : value_(std::move(value)) {}
    void write(quorel_json::Writer& writer) const override {
        writer.begin_object(1);
        writer.key("text");
        writer.string(value_.text);
        writer.end_object();
    }
    const std::type_info& type() const override { return typeid(DebugEchoTaskResult); }
    std::string_view type_name() const override { return "DebugEchoTaskResult"; }
    // Writes the text alone, without the struct name that the arguments payload puts around it.
    void write_debug(std::string& out) const override { quorel_json::debug_string(out, value_.text); }
    const void* value() const override { return &value_; }

private:
    DebugEchoTaskResult value_;
};

class EchoUpdatePayload final : public quorel_task::TaskUpdate {
public:
    explicit EchoUpdatePayload(DebugEchoTaskUpdate value) : value_(value) {}
    void write(quorel_json::Writer& writer) const override {
        writer.begin_object(1);
        writer.key("step");
        // Widened for the writer; read_echo_update reads it back as 32 bits.
        writer.u64(value_.step);
        writer.end_object();
    }
    const std::type_info& type() const override { return typeid(DebugEchoTaskUpdate); }
    std::string_view type_name() const override { return "DebugEchoTaskUpdate"; }
    void write_debug(std::string& out) const override { out += std::to_string(value_.step); }
    const void* value() const override { return &value_; }

private:
    DebugEchoTaskUpdate value_;
};

// The order matters: read_echo_args picks the member by position in this list, so "text" is 0 and
// "crash" is 3.
constexpr quorel_json::FieldDesc kEchoArgsFields[] = {{"text"}, {"delay_ms"}, {"updates"}, {"crash"}};
constexpr quorel_json::FieldDesc kEchoTextFields[] = {{"text"}};
constexpr quorel_json::FieldDesc kEchoStepFields[] = {{"step"}};

// Fills a local struct first and sets out only when the whole record was read, so a failed read
// leaves out as it was.
quorel_json::Status read_echo_args(quorel_json::Source& entries, bool, std::unique_ptr<quorel_task::TaskPayload>& out) {
    DebugEchoTaskArgs args;
    auto status = quorel_json::read_record(
        entries, quorel_json::RecordDesc{"struct DebugEchoTaskArgs", kEchoArgsFields},
        [&args](std::size_t field, quorel_json::Source& member) -> quorel_json::Status {
            switch (field) {
                case 0: return quorel_json::read_string(member, args.text);
                case 1: return quorel_json::read_u64(member, args.delay_ms);
                case 2: return quorel_json::read_u32(member, args.updates);
                // Stands for position 3, "crash". A field added to the list needs its own case, or
                // it would be read as a boolean into crash.
                default: return quorel_json::read_bool(member, args.crash);
            }
        });
    if (status) {
        out = std::make_unique<EchoArgsPayload>(std::move(args));
    }
    return status;
}

quorel_json::Status read_echo_result(quorel_json::Source& entries, bool,
                                     std::unique_ptr<quorel_task::TaskPayload>& out) {
    DebugEchoTaskResult result;
    auto status = quorel_json::read_record(
        entries, quorel_json::RecordDesc{"struct DebugEchoTaskResult", kEchoTextFields},
        [&result](std::size_t, quorel_json::Source& member) { return quorel_json::read_string(member, result.text); });
    // As with the arguments, a payload is made only from a record that was read in full.
    if (status) {
        out = std::make_unique<EchoResultPayload>(std::move(result));
    }
    return status;
}

quorel_json::Status read_echo_update(quorel_json::Source& entries, bool,
                                     std::unique_ptr<quorel_task::TaskPayload>& out) {
    DebugEchoTaskUpdate update;
    auto status = quorel_json::read_record(
        entries, quorel_json::RecordDesc{"struct DebugEchoTaskUpdate", kEchoStepFields},
        [&update](std::size_t, quorel_json::Source& member) { return quorel_json::read_u32(member, update.step); });
    if (status) {
        out = std::make_unique<EchoUpdatePayload>(update);
    }
    return status;
}

// These names are the same strings that type_name() returns in the payload classes, and the two
// must stay equal for a payload to find its reader. The family keeps arguments, results and
// updates apart.
const quorel_task::Registrar kEchoArgsRegistrar(Family::Args, "DebugEchoTaskArgs", &read_echo_args);
const quorel_task::Registrar kEchoResultRegistrar(Family::Result, "DebugEchoTaskResult", &read_echo_result);
const quorel_task::Registrar kEchoUpdateRegistrar(Family::Update, "DebugEchoTaskUpdate", &read_echo_update);

// For failures other than cancellation, which run reports with its own kind and an empty message.
quorel_task::TaskError echo_error(std::string message) {
    return quorel_task::TaskError{quorel_task::TaskError::Kind::Other, std::move(message)};
}

}  // namespace

std::unique_ptr<quorel_task::TaskArgs> make_args(DebugEchoTaskArgs args) {
    return std::make_unique<EchoArgsPayload>(std::move(args));
}

// Holds the request by shared pointer for the whole run, because args below is a reference into it
// and is used across every suspension.
boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    // The cast below goes through an untyped pointer and checks nothing, so this test has to come
    // first.
    if (request->args->type() != typeid(DebugEchoTaskArgs)) {
        co_return std::unexpected(echo_error("Invalid task arguments for task 'debug_echo'"));
    }
    const auto& args = *static_cast<const DebugEchoTaskArgs*>(request->args->value());
    // The first update goes at once and the others spread over the delay,
    // so a request that joins the run midway still has some to see.
    const auto slice = std::chrono::milliseconds(args.delay_ms / std::max<std::uint32_t>(args.updates, 1));
    auto token = context->cancellation_token();
    // Runs at least once, so the delay is kept even without updates. With 1000 ms and 4 updates,
    // they go out at about 0, 250, 500 and 750 ms, and the run ends near 1000 ms.
    for (std::uint32_t step = 1; step <= std::max<std::uint32_t>(args.updates, 1); ++step) {
        // False only when updates is 0: the single pass then sends nothing and just waits the full
        // delay.
        if (step <= args.updates) {
            const DebugEchoTaskUpdate progress{step};
            quorel_task::SharedUpdate update = std::make_shared<EchoUpdatePayload>(progress);
            auto sent = co_await context->send_update(std::move(update));
            // An update that cannot be sent ends the run with that error's message; the remaining
            // steps are skipped.
            if (!sent) {
                co_return std::unexpected(echo_error(std::move(sent.error())));
            }
        }
        // Waiting on both lets a cancellation cut the sleep short instead of being noticed after
        // it. Index 1 is the token, the second operand.
        auto waited = co_await quorel_async::select(quorel_async::sleep_op(slice), token.cancelled_op());
        if (waited.index() == 1) {
            co_return std::unexpected(quorel_task::TaskError{quorel_task::TaskError::Kind::Cancelled, {}});
        }
    }
    // Reached only after all updates and waits, so a cancelled run does not crash. The abort ends
    // the whole process without running destructors, and no result is returned.
    if (args.crash) {
        std::abort();
    }
    // Copies the text, since the request is shared and its arguments are const here.
    DebugEchoTaskResult result{args.text};
    co_return std::make_shared<EchoResultPayload>(std::move(result));
}

}  // namespace quorel::tasks::debug_echo

#endif
