// quorel-shm: moves buffers through the shared pools between two shells.
//
//   quorel-shm produce <pool scope> <size> <count>
//       writes `count` buffers of `size` bytes with a pattern, prints each
//       buffer's reference as JSON, one per line, and keeps its pool until
//       standard input closes.
//   quorel-shm consume
//       reads such lines and prints "ok <index> <version>" or
//       "stale <index>" for each, with the main process's collector running
//       on its consumer pool until its input ends.
//
// The log goes to standard error.

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "quorel/process/main/runtime/actors/shared_pool.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_shared_pool/consumer.hpp"
#include "quorel_shared_pool/producer.hpp"

#include "tools.hpp"

namespace quorel::tool::shm {

namespace {

using quorel_shared_pool::SharedBufferRef;

// The byte at `offset` of a buffer filled at (`index`, `version`): a reader
// that got another buffer's or another version's bytes sees the difference.
std::byte pattern_byte(const SharedBufferRef& ref, std::size_t offset) {
    // The modulus keeps the sum below 251, so the cast to a byte loses nothing. For index 2 and
    // version 3 the base is 62 + 21 = 83: offset 0 gives 83, and offset 250 gives 333 % 251 = 82.
    // A step of one version shifts each byte by 7, modulo 251.
    return static_cast<std::byte>((ref.index * 31 + ref.version * 7 + offset) % 251);
}

std::string to_json(const SharedBufferRef& ref) {
    std::string out = "{\"scope\":";
    quorel_json::write_string(out, ref.scope);
    out += ",\"size\":" + std::to_string(ref.size) + ",\"index\":" + std::to_string(ref.index) +
           ",\"version\":" + std::to_string(ref.version) + "}";
    return out;
}

// On failure `error` holds the reason and the result is empty; on success `error` is left as it
// was. Members other than the four read here are ignored.
std::optional<SharedBufferRef> from_json(const std::string& line, std::string& error) {
    auto value = quorel_json::parse_text(line);
    if (!value) {
        error = value.error().to_string();
        return std::nullopt;
    }
    const auto* object = value->as_object();
    if (object == nullptr) {
        error = "not a shared buffer reference";
        return std::nullopt;
    }
    const auto* scope = object->find("scope");
    const auto* size = object->find("size");
    const auto* index = object->find("index");
    const auto* version = object->find("version");
    // The null checks come first because the later conditions dereference these pointers. The
    // version must fit 32 bits: without the bound, 4294967296 would be cast to 0 and name a
    // different version instead of being refused.
    if (scope == nullptr || size == nullptr || index == nullptr || version == nullptr || !scope->as_string() ||
        !size->as_u64() || !index->as_u64() || !version->as_u64() || *version->as_u64() > 0xFFFFFFFFU) {
        error = "not a shared buffer reference";
        return std::nullopt;
    }
    return SharedBufferRef{scope->as_string()->str(), *size->as_u64(), *index->as_u64(),
                           static_cast<std::uint32_t>(*version->as_u64())};
}

// Accepts only text that is a decimal number from end to end. "12k" stops at the "k" and fails the
// end check, and an empty text, a sign, a leading space or a value over 64 bits fails too.
bool parse_number(const char* text, std::uint64_t& out) {
    std::string_view view(text);
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), out);
    return error == std::errc() && end == view.data() + view.size();
}

void wait_for_input_end() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

// The pool is a local, so it lives through the wait at the end; a failed allocation returns 1 at
// once and drops it together with the buffers already announced.
int produce(const char* scope, std::uint64_t size, std::uint64_t count) {
    quorel_shared_pool::ProducerPool pool(quorel_shared_pool::SharedPoolConfig{.name = scope});
    for (std::uint64_t n = 0; n < count; ++n) {
        auto buffer = pool.allocate(size);
        if (!buffer) {
            std::cerr << "error: " << buffer.error().message << '\n';
            return 1;
        }
        auto bytes = buffer->bytes();
        for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
            bytes[offset] = pattern_byte(buffer->buffer_ref(), offset);
        }
        // The reference goes out only after the whole pattern is written, so whoever reads the
        // line finds the buffer filled. `std::endl` flushes, which a reader on a pipe needs while
        // this process waits.
        std::cout << to_json(buffer->buffer_ref()) << std::endl;
    }
    wait_for_input_end();
    return 0;
}

// Turns one line into exactly one answer. A line that does not parse has no index to report, so
// its answer is "error" and the reason alone.
std::string consume_line(const quorel_shared_pool::ConsumerPool& pool, const std::string& line) {
    std::string error;
    auto ref = from_json(line, error);
    if (!ref) {
        return "error " + error;
    }
    std::string index = std::to_string(ref->index);
    auto opened = pool.open(*ref);
    if (!opened) {
        return "error " + index + " " + opened.error().message;
    }
    // Two levels of result: the outer one fails when opening went wrong, while an empty inner one
    // means the reference is out of date, which is an expected answer and not an error.
    if (!*opened) {
        return "stale " + index;
    }
    const auto& view = **opened;
    // Copy first, then ask whether the buffer is still current. A check before the copy would say
    // nothing about a change during it, and the pattern would then be compared with bytes of
    // another version.
    std::vector<std::byte> copy(view.bytes().begin(), view.bytes().end());
    if (!view.still_current()) {
        return "stale " + index;
    }
    for (std::size_t offset = 0; offset < copy.size(); ++offset) {
        if (copy[offset] != pattern_byte(*ref, offset)) {
            return "error " + index + " data differs at byte " + std::to_string(offset);
        }
    }
    return "ok " + index + " " + std::to_string(ref->version);
}

int consume() {
    auto runtime = quorel_async::Runtime::multi_thread("shm-consume", 1);
    quorel_shared_pool::ConsumerPool pool;
    quorel::process::main::runtime::actors::shared_pool::spawn(runtime, pool);
    std::string line;
    while (std::getline(std::cin, line)) {
        // Lines of blanks alone get no answer, so answers match the non-blank lines one to one.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        std::cout << consume_line(pool, line) << std::endl;
    }
    return 0;
}

int usage() {
    std::cerr << "usage: quorel-shm produce <pool scope> <size> <count> | quorel-shm consume\n";
    return 2;
}

}  // namespace

int run(int argc, char** argv) {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    static_cast<void>(quorel_log::set_logger(
        std::make_unique<TerminalLogger>(quorel_log::LevelFilter::Info, "quorel-shm", ColorStream(STDERR_FILENO, false),
                                         ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);

    std::string_view command = argc > 1 ? argv[1] : "";
    // Five arguments are the program name, the command and its three values.
    if (command == "produce" && argc == 5) {
        std::uint64_t size = 0;
        std::uint64_t count = 0;
        if (!parse_number(argv[3], size) || !parse_number(argv[4], count)) {
            return usage();
        }
        return produce(argv[2], size, count);
    }
    if (command == "consume" && argc == 2) {
        return consume();
    }
    return usage();
}

}  // namespace quorel::tool::shm
