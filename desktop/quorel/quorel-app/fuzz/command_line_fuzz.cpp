// Command lines as the page or a headless session sends them, one JSON
// envelope a line: each is read, checked at the door and, when taken,
// reduced against the state the lines before it made, with its patches
// applied; a seek that is taken goes through the preview's tick arithmetic.
// Nothing may crash, overflow or fail an assertion on the way.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorel/process/main/runtime/actors/command/numbers.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/reduce.hpp"
#include "quorel_time/ticks.hpp"

namespace {

// A preview's bounds around a position, as its session computes them.
void preview_arithmetic(double seconds) {
    const quorel_time::Ticks now = quorel_time::ticks_from_seconds(seconds);
    for (const quorel_time::Ticks bound : {quorel_time::Ticks{100}, quorel_time::Ticks{1'000}, quorel_time::Ticks{2'000}}) {
        static_cast<void>(now + bound);
        static_cast<void>(now - bound);
        static_cast<void>(bound - now);
    }
    static_cast<void>(quorel_time::index_at(now, quorel_time::Rate{60}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorel_store::Root root = quorel_store::Root::initial();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto command = quorel_store::from_json_text<quorel_store::GenericCommand>(line);
        if (!command || quorel::process::main::runtime::actors::command::refused_number(*command)) {
            continue;
        }
        if (const auto* seek = command->kind.get_if<quorel_store::CommandKind::RequestPlaybackSeek>()) {
            preview_arithmetic(seek->time);
        } else if (const auto* seek = command->kind.get_if<quorel_store::CommandKind::RequestPlayerSeek>()) {
            preview_arithmetic(seek->time);
        }
        auto patches = quorel_store_core::handle_command(root, *command);
        if (!patches) {
            continue;
        }
        for (const auto& patch : *patches) {
            static_cast<void>(root.apply_patch(patch));
        }
    }
    return 0;
}
