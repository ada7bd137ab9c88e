/*
 * Checks the IPC layer from the bytes upward: frame lengths and JSON bodies given as literals,
 * then blocking and coroutine reads and writes over real sockets, then the text form of ports, and
 * last the quorel-ipc tool run as a child process. A frame is a four-byte big-endian length
 * followed by a JSON body, and bare headers are built separately so that a test can announce a
 * body it never sends. The tool tests give their processes a temporary home and keep in step by
 * waiting for lines of output, so the wording of those lines is part of what is checked.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quorel/ipc/frame.hpp"
#include "quorel/ipc/port.hpp"
#include "quorel/ipc/stream.hpp"
#include "quorel_async/runtime.hpp"
#include "run_process.hpp"
#include "quorel_store/service_messages.hpp"

namespace {

using quorel::ipc::FrameReader;
using quorel::ipc::FrameSide;
using quorel::ipc::IpcName;
using quorel::ipc::IpcPort;
using quorel_store::MainIpcMessage;
using quorel_store::ServiceIpcMessage;

// Writes the length in big-endian order, the cast keeping the low byte of each shifted value: 10
// becomes 00 00 00 0A and 0x1FFFFFFF becomes 1F FF FF FF.
std::string ipc_header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

TEST(IpcFrame, LengthFields) {
    struct Case {
        std::uint32_t length;
        std::string main_error;
        std::string client_error;
    };
    // Errors print the length as a signed 32-bit number, so 0x80000000 shows as -2147483648 and
    // 0xFFFFFFFF as -1. 0x20000000 is positive but one above the largest accepted length,
    // 0x1FFFFFFF, and so gets the "too large" text instead.
    const Case cases[] = {
        {0, "Invalid read IPC message size: 0", "Invalid read IPC message size (client): 0"},
        {0x80000000, "Invalid read IPC message size: -2147483648",
         "Invalid read IPC message size (client): -2147483648"},
        {0xFFFFFFFF, "Invalid read IPC message size: -1", "Invalid read IPC message size (client): -1"},
        {0x20000000, "Read IPC Message size too large: 536870912",
         "Read IPC Message size too large (client): 536870912"},
    };
    for (const auto& c : cases) {
        // The header alone has to bring the error, before a single body byte arrives.
        FrameReader main_reader(FrameSide::Main);
        EXPECT_EQ(main_reader.push(ipc_header(c.length)).error(), c.main_error);
        FrameReader client_reader(FrameSide::Client);
        EXPECT_EQ(client_reader.push(ipc_header(c.length)).error(), c.client_error);
    }
    // The largest length is accepted and its body is not allocated up front.
    FrameReader largest(FrameSide::Main);
    // False means the bytes were accepted but the frame is not yet whole; an error would make the
    // comparison fail.
    EXPECT_EQ(largest.push(ipc_header(0x1FFFFFFF)), false);
    // 536870911 bytes are still due, yet the reader asks for 64 KiB at a time, so an announced
    // length by itself does not decide how much is requested.
    EXPECT_EQ(largest.wanted(), 64u * 1024u);
}

TEST(IpcFrame, FramesSplitAnywhereAreReassembled) {
    std::string stream = *quorel::ipc::frame_bytes("\"Ready\"") + *quorel::ipc::frame_bytes("{\"Register\":7}");
    FrameReader reader(FrameSide::Main);
    std::vector<std::string> bodies;
    std::size_t at = 0;
    while (at < stream.size()) {
        // Pieces of at most 3 bytes cannot hold even the 4-byte header, so headers and bodies are
        // both split. Since push reports whether a frame is whole and not how many bytes were left
        // over, the loop never offers more than wanted().
        auto take = std::min<std::size_t>({reader.wanted(), 3, stream.size() - at});
        auto whole = reader.push(std::string_view(stream).substr(at, take));
        ASSERT_TRUE(whole);
        at += take;
        if (*whole) {
            // Taking the body readies the same reader for the next frame: the 11 bytes of the
            // first are followed directly by the 18 of the second.
            bodies.push_back(reader.take_body());
        }
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"\"Ready\"", "{\"Register\":7}"}));
}

TEST(IpcFrame, Bodies) {
    using Ready = ServiceIpcMessage::Ready;
    // Whitespace around the value is allowed, and a message without content may be a bare string
    // or an object whose value is null.
    EXPECT_TRUE(std::holds_alternative<Ready>(quorel::ipc::parse_service_body(" \"Ready\" \n")->value));
    EXPECT_TRUE(std::holds_alternative<Ready>(quorel::ipc::parse_service_body("{\"Ready\":null}")->value));
    // 4294967295 is the largest 32-bit channel ID; the list of bad bodies below has the next
    // number up.
    EXPECT_EQ(std::get<ServiceIpcMessage::Register>(quorel::ipc::parse_service_body("{\"Register\":4294967295}")->value)
                  .channel_id,
              4294967295u);
    EXPECT_TRUE(std::holds_alternative<MainIpcMessage::Exit>(quorel::ipc::parse_main_body("\"Exit\"")->value));
    // The outer object counts as a level: with 126 arrays the nesting is 127 deep and accepted,
    // while the 127 arrays in the bad list make it 128 and refused.
    std::string deep_ok = "{\"Payload\":" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(quorel::ipc::parse_service_body(deep_ok).has_value());
    // In turn: a second value, trailing text, missing content, IDs below and above the 32-bit
    // range, two message names in one object, a message of the other direction, and nesting one
    // level too deep.
    for (const std::string& bad : std::vector<std::string>{"\"Ready\" \"Ready\"", "\"Ready\"x", "\"Payload\"", "{\"Register\":-1}",
                            "{\"Register\":4294967296}", "{\"Ready\":null,\"Payload\":1}", "\"Args\"",
                            "{\"Payload\":" + std::string(127, '[') + std::string(127, ']') + "}"}) {
        EXPECT_FALSE(quorel::ipc::parse_service_body(bad).has_value()) << bad;
    }
}

TEST(IpcFrame, RoundTripOverASocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    MainIpcMessage sent{MainIpcMessage::Payload{*quorel_json::parse_text("{\"a\":[1,2,\"x\"]}")}};
    // 196613 bytes: more than three 64 KiB pieces and not a multiple of one, so the body needs
    // several reads and ends in a partial piece.
    std::string big(3 * 64 * 1024 + 5, 'x');
    // The writes block, and the large frame may not fit in the socket's buffer, so they need a
    // thread of their own while this one reads.
    std::thread writer([&] {
        ASSERT_TRUE(quorel::ipc::write_all(fds[0], *quorel::ipc::encode_frame(sent)));
        ASSERT_TRUE(quorel::ipc::write_all(fds[0], *quorel::ipc::frame_bytes("\"" + big + "\"")));
        // The header promises 10 bytes but only 2 follow before the close.
        ASSERT_TRUE(quorel::ipc::write_all(fds[0], ipc_header(10) + "ab"));
        ::close(fds[0]);
    });
    auto body = quorel::ipc::read_frame_body(fds[1], FrameSide::Client);
    ASSERT_TRUE(body);
    EXPECT_EQ(*quorel::ipc::parse_main_body(*body), sent);
    // The two extra bytes are the quotes around the string.
    EXPECT_EQ(quorel::ipc::read_frame_body(fds[1], FrameSide::Client)->size(), big.size() + 2);
    // A frame cut short and a stream with nothing left give the same error, so the first call
    // meets the truncated frame and the second the plain end.
    EXPECT_EQ(quorel::ipc::read_frame_body(fds[1], FrameSide::Client).error(), quorel::ipc::kEndOfStream);
    EXPECT_EQ(quorel::ipc::read_frame_body(fds[1], FrameSide::Client).error(), quorel::ipc::kEndOfStream);
    writer.join();
    ::close(fds[1]);
}

// A plain socket connected to a listener on `runtime`, and the listener's
// end of it.
struct AcceptedPeer {
    int peer = -1;
    // Starts as an error, so a result returned early never looks like a connection.
    std::expected<quorel::ipc::Connection, std::string> connection = std::unexpected(std::string("not connected"));
};

// Connecting before accepting works on a single thread because a Unix stream connect completes
// once it is queued on the listener's backlog. The listener ends with this function while the
// accepted connection lives on. The caller closes `peer`.
AcceptedPeer accept_peer(quorel_async::Runtime& runtime, const std::string& path) {
    AcceptedPeer accepted;
    auto listener = quorel::ipc::Listener::bind(runtime.executor(), path);
    if (!listener) {
        accepted.connection = std::unexpected(listener.error());
        return accepted;
    }
    accepted.peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating null, so the path has to be shorter than
    // sun_path, which is 108 bytes on Linux.
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(accepted.peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        accepted.connection = std::unexpected(std::string("connect failed"));
        return accepted;
    }
    accepted.connection = runtime.block_on(listener->accept());
    return accepted;
}

// A read takes whatever the socket holds: frames that came with an earlier
// one are handed out by the next reads, in order, and a frame cut short by
// the end of the stream is an error after them.
TEST(IpcStream, FramesReadAheadComeOutInOrder) {
    quorel::testing::TempDir folder;
    auto runtime = quorel_async::Runtime::current_thread("ipc-stream-test");
    // Declared after the runtime, so the connection is destroyed before the runtime it was
    // accepted on.
    auto [peer, connection] = accept_peer(runtime, (folder.path() / "stream.sock").string());
    ASSERT_TRUE(connection) << connection.error();

    const std::string big(3 * 64 * 1024 + 5, 'x');
    // All frames go out as one string, so a single read can pick up both small frames together
    // with the start of the large one.
    std::thread writer([&] {
        const std::string bytes = *quorel::ipc::frame_bytes("\"Ready\"") +
                                  *quorel::ipc::frame_bytes("{\"Register\":7}") +
                                  *quorel::ipc::frame_bytes("\"" + big + "\"") + ipc_header(10) + "ab";
        ASSERT_TRUE(quorel::ipc::write_all(peer, bytes));
        ::close(peer);
    });
    std::vector<std::string> bodies;
    for (int frame = 0; frame < 3; ++frame) {
        auto body = runtime.block_on(connection->read.read_frame(FrameSide::Main));
        ASSERT_TRUE(body) << body.error();
        bodies.push_back(std::move(*body));
    }
    EXPECT_EQ(bodies[0], "\"Ready\"");
    EXPECT_EQ(bodies[1], "{\"Register\":7}");
    EXPECT_EQ(bodies[2], "\"" + big + "\"");
    auto cut = runtime.block_on(connection->read.read_frame(FrameSide::Main));
    // An unexpected frame is turned into a text that fails the comparison, because error() may not
    // be called on a result that holds a value.
    EXPECT_EQ(cut ? std::string("a frame") : cut.error(), quorel::ipc::kEndOfStream);
    writer.join();
}

// A write puts down what the socket takes at once and waits only for the
// rest: frames far larger than the socket's buffer, between small ones, come
// out whole and in order while the other end reads at its own pace.
TEST(IpcStream, WritesLargerThanTheSocketTakesComeOutWholeAndInOrder) {
    quorel::testing::TempDir folder;
    auto runtime = quorel_async::Runtime::multi_thread("ipc-stream-test", 2);
    auto [peer, connection] = accept_peer(runtime, (folder.path() / "stream.sock").string());
    ASSERT_TRUE(connection) << connection.error();

    constexpr int kRounds = 4;
    auto big = [](int round) { return "\"" + std::string(1024 * 1024, static_cast<char>('a' + round)) + "\""; };
    std::vector<std::string> bodies;
    // The init-capture gives the thread its own copy of the descriptor. `bodies` belongs to this
    // thread until the join, and the test looks at it only afterwards.
    std::thread reader([&, peer = peer] {
        for (int frame = 0; frame < 2 * kRounds; ++frame) {
            auto body = quorel::ipc::read_frame_body(peer, FrameSide::Client);
            // Stopping early leaves `bodies` short, which the size check after the join reports.
            if (!body) {
                break;
            }
            bodies.push_back(std::move(*body));
        }
    });
    // The lambda captures nothing and takes its inputs as parameters: a coroutine's frame keeps
    // its parameters, but captures stay in the closure object and die with it.
    auto written = runtime.block_on([](quorel::ipc::WriteHalf& write, auto big) -> boost::asio::awaitable<std::string> {
        for (int round = 0; round < kRounds; ++round) {
            for (const std::string& body : {std::to_string(round), big(round)}) {
                // Each write is awaited before the next begins, so a small frame cannot slip into
                // the middle of a large one that is still going out.
                auto sent = co_await write.write(*quorel::ipc::frame_bytes(body));
                if (!sent) {
                    co_return sent.error();
                }
            }
        }
        co_return std::string();
    }(connection->write, big));
    EXPECT_EQ(written, "");
    reader.join();
    ::close(peer);
    // An ASSERT, because the loop below indexes up to element 7 and must not run on a shorter
    // vector.
    ASSERT_EQ(bodies.size(), 2U * kRounds);
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(bodies[2 * round], std::to_string(round));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte
        // each.
        EXPECT_TRUE(bodies[2 * round + 1] == big(round)) << "the large frame of round " << round << " differs";
    }
}

TEST(IpcPortText, Parsing) {
    auto prod = IpcPort::from_str("N:::prod-quorel_main.sock:::3");
    ASSERT_TRUE(prod);
    EXPECT_EQ(*prod, (IpcPort{{IpcName::Kind::Namespaced, "prod-quorel_main.sock"}, 3}));
    EXPECT_EQ(prod->fmt(), "N:::prod-quorel_main.sock:::3");
    // An unknown or empty kind is read as a namespaced name rather than refused.
    EXPECT_EQ(IpcPort::from_str("X:::name:::1")->name.kind, IpcName::Kind::Namespaced);
    EXPECT_EQ(IpcPort::from_str(":::name:::1")->name.kind, IpcName::Kind::Namespaced);
    EXPECT_EQ(IpcPort::from_str("N:::name:::+5")->channel_id, 5u);
    EXPECT_EQ(IpcPort::from_str("F:::/run/x.sock:::9")->fmt(), "F:::/run/x.sock:::9");
    // The separator count is checked first: four parts or two are a format error. An empty ID
    // still leaves three parts and so fails as a number, a minus sign counts as a bad digit, and
    // 4294967296 is one past the 32-bit range.
    const std::pair<const char*, const char*> failures[] = {
        {"N:::a:::b:::1", "Invalid IPC port format"},
        {"N:::name", "Invalid IPC port format"},
        {"N:::name:::", "cannot parse integer from empty string"},
        {"N:::name:::-1", "invalid digit found in string"},
        {"N:::name:::4294967296", "number too large to fit in target type"},
    };
    for (const auto& [text, error] : failures) {
        EXPECT_EQ(IpcPort::from_str(text).error(), error) << text;
    }
}

TEST(IpcPortText, PathNamesMustBeAbsolute) {
    // The check happens when the name is converted, not when it is constructed: building the
    // IpcName from a relative path raises no error.
    EXPECT_EQ(IpcName(IpcName::Kind::Path, "relative/x.sock").to_name().error(), "not a named pipe path");
    EXPECT_EQ(*IpcName(IpcName::Kind::Path, "/run/x.sock").to_name(), "/run/x.sock");
}

}  // namespace

namespace {

TEST(IpcLockTool, SecondHolderWouldBlockUntilTheFirstIsKilled) {
    quorel::testing::TempDir home;
    auto env = quorel::testing::test_env(home.path());
    std::filesystem::create_directories(home.path() / "run");
    // The XDG runtime directory is expected to be accessible to its owner alone.
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = (home.path() / "run").string();
    const std::string tool = std::string(QUOREL_BIN_DIR) + "/quorel-ipc";
    quorel::testing::LiveProcess first(tool, {"lock", "quorel-dev"}, env);
    // The second process may start only once the first is known to hold the lock; otherwise either
    // could win.
    ASSERT_TRUE(first.wait_for_output("acquired\n", std::chrono::seconds(20))) << first.err();
    {
        quorel::testing::LiveProcess second(tool, {"lock", "quorel-dev"}, env);
        EXPECT_EQ(second.wait(std::chrono::seconds(20)), 1);
        EXPECT_EQ(second.out(), "would-block\n");
    }
    ::kill(first.pid(), SIGKILL);
    // SIGKILL lets no cleanup code run, so the third process can succeed only if the lock goes
    // with its holder. Waiting here makes sure that the holder has ended before the third one
    // tries.
    first.wait(std::chrono::seconds(20));
    quorel::testing::LiveProcess third(tool, {"lock", "quorel-dev"}, env);
    EXPECT_TRUE(third.wait_for_output("acquired\n", std::chrono::seconds(20))) << third.err();
    // A holder keeps the lock until its input closes, then exits with 0.
    third.close_input();
    EXPECT_EQ(third.wait(std::chrono::seconds(20)), 0);
}

}  // namespace

namespace {

// A connection to the manager under test that writes frames by hand.
class RawPeer {
public:
    explicit RawPeer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // A read that gets nothing for 20 seconds fails instead of hanging the test.
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawPeer() { ::close(fd_); }
    // The object owns its descriptor; a copy would close it a second time.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return connected_; }
    void write(const std::string& bytes) { EXPECT_TRUE(quorel::ipc::write_all(fd_, bytes)); }
    void frame(const std::string& body) { write(*quorel::ipc::frame_bytes(body)); }
    std::expected<std::string, std::string> read_body() { return quorel::ipc::read_frame_body(fd_, FrameSide::Client); }
    // True once the manager has closed its side.
    bool closed_by_peer() {
        // read() gives 0 only at the end of the stream. A byte still waiting gives 1 and a timeout
        // gives -1, both reported as not closed, so frames the manager has sent must be read
        // before this is asked.
        char byte = 0;
        return ::read(fd_, &byte, 1) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class IpcServeTool : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = quorel::testing::test_env(home_.path());
        serve_ = std::make_unique<quorel::testing::LiveProcess>(tool_, std::vector<std::string>{"serve"}, env_);
        // The newline shows that the whole first line is there, so the path cut from it below
        // cannot be partial.
        ASSERT_TRUE(serve_->wait_for_output("\n", std::chrono::seconds(20))) << serve_->err();
        const std::string& out = serve_->out();
        ASSERT_TRUE(out.starts_with("listening /")) << out;
        // "listening " is 10 characters long. For "listening /a/b.sock" the newline is at 19, so
        // 19 - 10 = 9 characters are taken: "/a/b.sock".
        path_ = out.substr(10, out.find('\n') - 10);
    }

    // Waits for one whole line of the tool's output.
    bool saw(const std::string& line) {
        // The newline keeps a longer line from matching, such as "channel 21" when "channel 2" is
        // awaited.
        return serve_->wait_for_output(line + "\n", std::chrono::seconds(20));
    }

    const std::string tool_ = std::string(QUOREL_BIN_DIR) + "/quorel-ipc";
    quorel::testing::TempDir home_;
    std::map<std::string, std::string> env_;
    // Declared after home_, so the process object is destroyed before the folder it works in.
    std::unique_ptr<quorel::testing::LiveProcess> serve_;
    std::string path_;
};

TEST_F(IpcServeTool, BadFirstFramesCloseOnlyTheirConnection) {
    const std::string connection_error = "refused There was an error with an IPC connection: ";
    auto deep = "{\"Payload\":" + std::string(127, '[') + std::string(127, ']') + "}";
    // Bad lengths come first, then bodies that do not parse, whose expected text is taken from the
    // parser itself, then valid messages that are not a registration, and last a registration for
    // a channel that was never created.
    const std::pair<std::string, std::string> cases[] = {
        {ipc_header(0), "Invalid read IPC message size: 0"},
        {ipc_header(0x80000000), "Invalid read IPC message size: -2147483648"},
        {ipc_header(0x20000000), "Read IPC Message size too large: 536870912"},
        {*quorel::ipc::frame_bytes("\"Ready\"x"), quorel::ipc::parse_service_body("\"Ready\"x").error()},
        {*quorel::ipc::frame_bytes(deep), quorel::ipc::parse_service_body(deep).error()},
        {*quorel::ipc::frame_bytes("\"Ready\""), "Expected a connect message, got Ready"},
        {*quorel::ipc::frame_bytes("{\"Payload\":1}"), "Expected a connect message, got Payload"},
        {*quorel::ipc::frame_bytes("{\"Register\":9}"), "IPC channel with ID 9 does not exist"},
    };
    // A peer that announces the largest frame and sends nothing more holds
    // nothing while the others are served.
    RawPeer waiting(path_);
    waiting.write(ipc_header(0x1FFFFFFF) + "{");
    // All cases run against one tool process, so each new connection also shows that the manager
    // survived the refusal before it.
    for (const auto& [bytes, error] : cases) {
        RawPeer peer(path_);
        ASSERT_TRUE(peer.connected());
        peer.write(bytes);
        EXPECT_TRUE(peer.closed_by_peer()) << error;
        EXPECT_TRUE(saw(connection_error + error)) << serve_->out();
    }
    RawPeer external(path_);
    // ID 0 is for external requests and needs no channel created beforehand.
    external.frame("{\"Register\":0}");
    external.frame("{\"Payload\":{\"RequestOpenProject\":{\"project_path\":\"/p/a.quorel\"}}}");
    // Once registered, a payload that does not parse is reported without ending the connection:
    // the deep link sent after it still arrives.
    external.frame("{\"Payload\":\"RequestOpenProject\"}");
    external.frame("\"Ready\"");
    external.frame("{\"Payload\":{\"RequestOpenDeepLink\":{\"deep_link\":\"quorel://x\"}}}");
    EXPECT_TRUE(saw("message 0 {\"RequestOpenProject\":{\"project_path\":\"/p/a.quorel\"}}")) << serve_->out();
    EXPECT_TRUE(saw("message 0 {\"RequestOpenDeepLink\":{\"deep_link\":\"quorel://x\"}}")) << serve_->out();
    // Needs no wait of its own: the bad payload was sent before the deep link, whose line has
    // already been seen.
    EXPECT_NE(serve_->out().find("refused Failed to parse external message: "), std::string::npos);
    // A bad length, unlike a bad payload, does end a registered connection, and it is reported as
    // closed.
    external.write(ipc_header(0x80000000));
    EXPECT_TRUE(external.closed_by_peer());
    EXPECT_TRUE(saw("closed 0"));
}

TEST_F(IpcServeTool, ServiceChannelsBelongToTheirProcess) {
    // Channel 1 is given to this test's process and channel 2 to process 1. Seeing "channel 2"
    // means that both exist.
    serve_->write_input("channel " + std::to_string(::getpid()) + "\nchannel 1\n");
    ASSERT_TRUE(saw("channel 2")) << serve_->out();
    // Queued before the service connects, written once it registers.
    serve_->write_input("1 {\"n\":1}\n1 [2]\n");

    RawPeer stranger(path_);
    // The channel exists, but the connecting process is this test and not process 1, so the
    // registration is refused.
    stranger.frame("{\"Register\":2}");
    EXPECT_TRUE(stranger.closed_by_peer());
    EXPECT_TRUE(saw("refused There was an error with an IPC connection: IPC channel with ID 2 refused process " +
                    std::to_string(::getpid()) + ": it belongs to process 1"))
        << serve_->out();

    RawPeer service(path_);
    service.frame("{\"Register\":1}");
    EXPECT_TRUE(saw("client 1"));
    EXPECT_EQ(service.read_body(), "{\"Payload\":{\"n\":1}}");
    EXPECT_EQ(service.read_body(), "{\"Payload\":[2]}");
    service.frame("\"Ready\"");
    service.frame("{\"Payload\":{\"state\":\"on\"}}");
    EXPECT_TRUE(saw("ready 1"));
    EXPECT_TRUE(saw("message 1 {\"state\":\"on\"}"));

    RawPeer twice(path_);
    // A channel can be registered once; after that its ID is answered like one that was never
    // created.
    twice.frame("{\"Register\":1}");
    EXPECT_TRUE(twice.closed_by_peer());
    EXPECT_TRUE(saw("refused There was an error with an IPC connection: IPC channel with ID 1 does not exist"));

    // The first registration goes on working after the refused second one.
    serve_->write_input("1 3\n");
    // The next body being 3 also shows that nothing from the refused attempt reached this
    // connection.
    EXPECT_EQ(service.read_body(), "{\"Payload\":3}");
    service.write(ipc_header(0));
    EXPECT_TRUE(service.closed_by_peer());
    EXPECT_TRUE(saw("closed 1"));
}

TEST_F(IpcServeTool, ConnectToolHandsRequestsOver) {
    quorel::testing::LiveProcess client(tool_, {"connect"}, env_);
    // The tool registers on channel 0 by itself, so its input can consist of bare requests.
    EXPECT_TRUE(saw("client 0")) << client.err();
    client.write_input("{\"RequestOpenDeepLink\":{\"deep_link\":\"quorel://open\"}}\n");
    EXPECT_TRUE(saw("message 0 {\"RequestOpenDeepLink\":{\"deep_link\":\"quorel://open\"}}")) << serve_->out();
    // The end of its input is what ends the client, with status 0.
    client.close_input();
    EXPECT_EQ(client.wait(std::chrono::seconds(20)), 0) << client.err();
    EXPECT_TRUE(saw("closed 0"));
    // The manager has gone: the client cannot connect.
    serve_->close_input();
    EXPECT_EQ(serve_->wait(std::chrono::seconds(20)), 0);
    quorel::testing::LiveProcess late(tool_, {"connect"}, env_);
    EXPECT_EQ(late.wait(std::chrono::seconds(20)), 2);
    // Linux answers "Connection refused" for a socket path that exists without a listener; a
    // missing path would give "No such file or directory".
    EXPECT_NE(late.err().find("Connection refused"), std::string::npos) << late.err();
}

}  // namespace
