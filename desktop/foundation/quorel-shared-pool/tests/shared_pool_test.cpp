#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "quorel_log_testing/capture.hpp"
#include "quorel_shared_pool/consumer.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_shared_pool/shared_memory.hpp"

extern char** environ;

namespace {

using namespace quorel_shared_pool;
using namespace std::chrono_literals;

// A logged line as "LEVEL message".
std::vector<std::string> take_logged() {
    std::vector<std::string> lines;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        lines.push_back(std::string(quorel_log::level_name(line.level)) + " " + line.message);
    }
    return lines;
}

bool logged(const std::string& line) {
    for (const std::string& seen : take_logged()) {
        if (seen == line) {
            return true;
        }
    }
    return false;
}

// The name in /dev/shm of this user's segment of `buffer_name`.
std::string segment(const std::string& buffer_name) {
    return "quorel-shared-pool-" + std::to_string(::getuid()) + "-" + buffer_name;
}

// Whether this or another process has the segment of `buffer_name` mapped.
bool mapped_in(pid_t pid, const std::string& buffer_name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.ends_with("/dev/shm/" + segment(buffer_name)) ||
            line.ends_with("/dev/shm/" + segment(buffer_name) + " (deleted)")) {
            return true;
        }
    }
    return false;
}

// A child process running `body`; it gets a pipe to read the parent's words
// from and one to answer on, and ends when `body` returns.
class Child {
public:
    explicit Child(const std::function<void(int in, int out)>& body) {
        int down[2];
        int up[2];
        EXPECT_EQ(::pipe(down), 0);
        EXPECT_EQ(::pipe(up), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            body(down[0], up[1]);
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_child_ = down[1];
        from_child_ = up[0];
    }
    ~Child() { finish(); }

    void say(char word) const { EXPECT_EQ(::write(to_child_, &word, 1), 1); }
    char hear() const {
        char word = 0;
        EXPECT_EQ(::read(from_child_, &word, 1), 1);
        return word;
    }
    int finish() {
        if (pid_ <= 0) {
            return -1;
        }
        ::close(to_child_);
        ::close(from_child_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return status;
    }

private:
    pid_t pid_ = 0;
    int to_child_ = -1;
    int from_child_ = -1;
};

void tell(int fd, char word) { (void)!::write(fd, &word, 1); }
char listen(int fd) {
    char word = 0;
    return ::read(fd, &word, 1) == 1 ? word : '\0';
}

class SharedPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        take_logged();
        root_ = std::filesystem::temp_directory_path() / ("shared-pool-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
        ::chmod(root_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        static int counter = 0;
        scope_ = "t" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
        current_ = scope_;
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(root_);
    }

    SharedPoolConfig config(std::uint64_t delay_ms) const { return SharedPoolConfig{delay_ms, scope_, false}; }
    // A pool of `config`, whose scope `ref` and `current_` follow from now on.
    ProducerPool pool_of(SharedPoolConfig config) {
        ProducerPool pool(std::move(config));
        current_ = pool.scope();
        EXPECT_TRUE(current_.ends_with("." + scope_)) << current_;
        return pool;
    }
    SharedBufferRef ref(std::uint64_t size, std::uint64_t index, std::uint32_t version) const {
        return SharedBufferRef{current_, size, index, version};
    }
    // A segment made behind the pools' backs, as a crashed run or a foreign
    // process would leave it.
    void make_raw_segment(const std::string& name, off_t size, mode_t mode) {
        std::string full = "/" + segment(name);
        int fd = ::shm_open(full.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0) << full;
        ::fchmod(fd, mode);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        raw_.push_back(full);
    }
    void TearDownRaw() {
        for (const std::string& name : raw_) {
            ::shm_unlink(name.c_str());
        }
    }
    ~SharedPoolTest() override { TearDownRaw(); }

    std::filesystem::path root_;
    std::string scope_;
    // The scope of the pool a test made last (a random part, ".", `scope_`),
    // `scope_` before.
    std::string current_;
    std::vector<std::string> raw_;
};

TEST_F(SharedPoolTest, SegmentsOpenCreateAndRefuse) {
    auto missing = SharedMemory::open(scope_ + "_8_0", 12);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), SharedMemoryError::Kind::OpenFailed);
    EXPECT_EQ(missing.error().message(), "Failed to open shared memory mapping 2");

    auto zero = create_or_open_memory(scope_ + "_0_0", 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "Size must be greater than 0");

    auto created = SharedMemory::create(scope_ + "_100_0", 104);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_TRUE(created->owner());
    auto again = SharedMemory::create(scope_ + "_100_0", 104);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Shared memory mapping already exists");

    auto opened = SharedMemory::open(scope_ + "_100_0", 104);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->owner());
    EXPECT_EQ(opened->size(), 104U);
    // Asking for more data than the segment holds never maps past its end.
    auto too_big = BufferMemory::from(std::move(*opened), 101);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind(), SharedMemoryError::Kind::Other);

    // The creator's release removes the name; a holder keeps its memory.
    auto holder = open_buffer_memory(scope_ + "_100_0", 100);
    ASSERT_TRUE(holder);
    holder->data()[99] = std::byte{7};
    created = std::unexpected(SharedMemoryError::other("released"));
    EXPECT_EQ(holder->data()[99], std::byte{7});
    EXPECT_TRUE(holder->memory().unlinked());
    EXPECT_EQ(SharedMemory::open(scope_ + "_100_0", 104).error().code(), 2U);
}

TEST_F(SharedPoolTest, SegmentsOfOthersAreRefusedAndLeftoversAdopted) {
    // One that others may write is not ours to trust.
    make_raw_segment(scope_ + "_16_0", 20, 0644);
    EXPECT_EQ(open_buffer_memory(scope_ + "_16_0", 16).error().message(), "Failed to open shared memory mapping 13");
    EXPECT_FALSE(create_or_open_memory(scope_ + "_16_0", 16));

    // A leftover of ours is adopted with its content, and removed at release.
    make_raw_segment(scope_ + "_16_1", 20, 0600);
    {
        auto writer = open_buffer_memory(scope_ + "_16_1", 16);
        ASSERT_TRUE(writer);
        writer->data()[0] = std::byte{42};
    }
    {
        auto adopted = create_or_open_memory(scope_ + "_16_1", 16);
        ASSERT_TRUE(adopted) << adopted.error().message();
        EXPECT_EQ(adopted->data()[0], std::byte{42});
    }
    EXPECT_FALSE(open_buffer_memory(scope_ + "_16_1", 16));
    // Too small a leftover is refused rather than read past its end.
    make_raw_segment(scope_ + "_64_0", 16, 0600);
    EXPECT_FALSE(create_or_open_memory(scope_ + "_64_0", 64));
    // An empty one, whose creator was killed before sizing it, is sized and
    // reaches a consumer whole; a consumer alone never sizes one.
    make_raw_segment(scope_ + "_32_0", 0, 0600);
    EXPECT_EQ(open_buffer_memory(scope_ + "_32_0", 32).error().message(), "Failed to open shared memory mapping 22");
    auto sized = create_or_open_memory(scope_ + "_32_0", 32);
    ASSERT_TRUE(sized) << sized.error().message();
    sized->data()[31] = std::byte{9};
    auto reader = open_buffer_memory(scope_ + "_32_0", 32);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->data()[31], std::byte{9});
}

TEST_F(SharedPoolTest, LeftoversOfOneExecutionScopeAreRemoved) {
    std::string execution = "e" + std::to_string(::getpid());
    make_raw_segment("capture-" + execution + "_8_0", 12, 0600);
    make_raw_segment("player-" + execution + "_3110400_12", 12, 0600);
    make_raw_segment("capture-x" + execution + "_8_0", 12, 0600);
    make_raw_segment("capture-" + execution + "x_8_0", 12, 0600);
    make_raw_segment("capture-" + execution + "_8_a", 12, 0600);
    // One still in use, as another main process of the scope would hold it.
    make_raw_segment("capture-" + execution + "_8_1", 12, 0600);
    {
        auto held = open_buffer_memory("capture-" + execution + "_8_1", 8);
        ASSERT_TRUE(held);
        EXPECT_EQ(remove_leftover_segments(execution), 2U);
        EXPECT_FALSE(open_buffer_memory("capture-" + execution + "_8_0", 8));
        EXPECT_FALSE(open_buffer_memory("player-" + execution + "_3110400_12", 8));
        EXPECT_TRUE(open_buffer_memory("capture-x" + execution + "_8_0", 8));
        EXPECT_TRUE(open_buffer_memory("capture-" + execution + "x_8_0", 8));
        EXPECT_TRUE(open_buffer_memory("capture-" + execution + "_8_1", 8));
    }
    EXPECT_EQ(remove_leftover_segments(execution), 1U);
}

TEST_F(SharedPoolTest, ProducerHandsOutAndReuses) {
    ProducerPool pool = pool_of(config(0));
    auto first = pool.allocate(64);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->buffer_ref(), ref(64, 0, 0));
    EXPECT_EQ(open_buffer_memory(current_ + "_64_0", 64)->version(), 0U);
    auto second = pool.allocate(64);
    EXPECT_EQ(second->buffer_ref(), ref(64, 1, 0));
    auto other_size = pool.allocate(32);
    EXPECT_EQ(other_size->buffer_ref(), ref(32, 0, 0));

    // Both free and old enough: the lowest index goes first, one version on.
    *second = std::move(*pool.allocate(16));
    *first = std::move(*pool.allocate(16));
    auto reused = pool.allocate(64);
    EXPECT_EQ(reused->buffer_ref(), ref(64, 0, 1));
    EXPECT_EQ(open_buffer_memory(current_ + "_64_0", 64)->version(), 1U);
    EXPECT_EQ(pool.allocate(64)->buffer_ref(), ref(64, 1, 1));

    for (const char* scope : {"a:b", "a_b", "a_b:c"}) {
        ProducerPool bad(SharedPoolConfig{0, scope, false});
        auto refused = bad.allocate(8);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  std::string(scope) == "a_b" ? "Scope cannot contain '_'" : "Scope cannot contain ':'");
    }
    EXPECT_EQ(pool.allocate(0).error().message, "Size must be greater than 0");
}

TEST_F(SharedPoolTest, ReuseWaitsForTheDelayFromTheHandOut) {
    {
        // A delay that no stall of a loaded machine outlasts.
        ProducerPool pool(config(600000));
        auto held = pool.allocate(8);
        EXPECT_EQ(pool.allocate(8)->buffer_ref().index, 1U);  // released at once, too young for the next
        EXPECT_EQ(pool.allocate(8)->buffer_ref().index, 2U);
    }
    ProducerPool pool = pool_of(config(300));
    auto held = pool.allocate(8);
    std::this_thread::sleep_for(350ms);  // the delay itself, which passes while the buffer is held
    held = std::unexpected(SharedPoolError{});
    EXPECT_EQ(pool.allocate(8)->buffer_ref(), ref(8, 0, 1));
}

TEST_F(SharedPoolTest, AllocateFreeHandsOutWhatAllocateWouldReuseAndMakesNothing) {
    ProducerPool pool = pool_of(config(0));
    auto empty = pool.allocate_free(64);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_FALSE(*empty);
    auto held = pool.allocate(64);
    EXPECT_FALSE(*pool.allocate_free(64));
    // Nothing was made meanwhile: the next new buffer is the second.
    EXPECT_EQ(pool.allocate(64)->buffer_ref(), ref(64, 1, 0));
    auto reused = pool.allocate_free(64);
    ASSERT_TRUE(reused && *reused);
    EXPECT_EQ((*reused)->buffer_ref(), ref(64, 1, 1));
    EXPECT_FALSE(*pool.allocate_free(32));

    ProducerPool young(config(600000));
    { auto released = young.allocate(8); }
    EXPECT_FALSE(*young.allocate_free(8));
}

TEST_F(SharedPoolTest, ConsumerLockInAnotherProcessBlocksReuse) {
    // The producer lives in a child (a forked copy of a lock would share the
    // parent's lock file, and with it the lock). Its answers: 'y' when what
    // it saw is what this process's view should cause.
    // Made here for its scope; the child, which ends without destructors,
    // ends it so that its segments go.
    std::optional<ProducerPool> made = pool_of(config(0));
    Child producer([&](int in, int out) {
        ProducerPool& pool = *made;
        {
            auto buffer = pool.allocate(128);
            std::fill(buffer->bytes().begin(), buffer->bytes().end(), std::byte{5});
        }
        tell(out, 'a');
        listen(in);
        // Old enough and free, but read elsewhere: skipped for a new index.
        tell(out, pool.allocate(128)->buffer_ref() == ref(128, 1, 0) ? 'y' : 'n');
        ConsumerPool consumers;
        auto refused = consumers.open(ref(128, 0, 0));
        tell(out,
             !refused && refused.error().message == "Consumer lock is already held by another process" ? 'y' : 'n');
        listen(in);
        tell(out, pool.allocate(128)->buffer_ref() == ref(128, 0, 1) ? 'y' : 'n');
        listen(in);
        made.reset();
    });
    ASSERT_EQ(producer.hear(), 'a');
    ConsumerPool consumers;
    {
        auto view = consumers.open(ref(128, 0, 0));
        ASSERT_TRUE(view && *view);
        EXPECT_EQ((*view)->bytes()[127], std::byte{5});
        producer.say('n');
        EXPECT_EQ(producer.hear(), 'y');
        EXPECT_EQ(producer.hear(), 'y');
    }
    producer.say('r');
    EXPECT_EQ(producer.hear(), 'y');
}

TEST_F(SharedPoolTest, StaleAndVanishedBuffersYieldNothing) {
    // The producer lives in a child: it hands out buffer 0 (version 0) and,
    // on request, hands it out again (version 1), then ends.
    std::optional<ProducerPool> made = pool_of(config(0));
    Child producer([&](int in, int out) {
        ProducerPool& pool = *made;
        (void)pool.allocate(256);
        tell(out, 'a');
        listen(in);
        auto again = pool.allocate(256);
        tell(out, again && again->buffer_ref().version == 1 ? 'b' : 'n');
        listen(in);
        again = std::unexpected(SharedPoolError{});
        made.reset();
    });
    ASSERT_EQ(producer.hear(), 'a');
    ConsumerPool consumers;
    {
        auto view = consumers.open(ref(256, 0, 0));
        ASSERT_TRUE(view && *view);
        EXPECT_EQ((*view)->buffer_ref(), ref(256, 0, 0));
        auto twice = consumers.open(ref(256, 0, 0));
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().message, "Buffer " + current_ + "_256_0 is already in use");
        EXPECT_TRUE((*view)->still_current());
    }
    producer.say('r');
    ASSERT_EQ(producer.hear(), 'b');
    auto stale = consumers.open(ref(256, 0, 0));
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale);
    // The stale mapping went with it.
    EXPECT_FALSE(mapped_in(::getpid(), current_ + "_256_0"));
    auto current = consumers.open(ref(256, 0, 1));
    ASSERT_TRUE(current && *current);
    current->reset();

    producer.say('e');
    producer.finish();
    take_logged();
    auto vanished = consumers.open(ref(256, 0, 1));
    ASSERT_TRUE(vanished);
    EXPECT_FALSE(*vanished);
    EXPECT_TRUE(logged("WARN Failed to open shared memory: Failed to open shared memory mapping 2"));

    auto empty = consumers.open(ref(0, 0, 0));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    EXPECT_TRUE(logged("WARN Failed to open shared memory: Size must be greater than 0"));
}

TEST_F(SharedPoolTest, ReferenceLargerThanItsSegmentIsRefused) {
    make_raw_segment(scope_ + "_4096_0", 16, 0600);
    ConsumerPool consumers;
    auto opened = consumers.open(ref(4096, 0, 0));
    ASSERT_TRUE(opened);
    EXPECT_FALSE(*opened);
    EXPECT_TRUE(logged("WARN Failed to open shared memory: Shared memory mapping /" + segment(scope_) +
                       "_4096_0 holds 16 bytes, fewer than 4096 and the version"));
}

TEST_F(SharedPoolTest, CachedMappingOfAnEndedProducerIsNotReused) {
    ConsumerPool consumers;
    {
        ProducerPool first(config(0));
        auto buffer = first.allocate(8);
        std::fill(buffer->bytes().begin(), buffer->bytes().end(), std::byte{1});
        ASSERT_TRUE(consumers.open(buffer->buffer_ref()).value());
    }
    // A new producer of the same scope makes a new segment under the same
    // name, with the same version: the cache must not answer with the old one.
    ProducerPool second(config(0));
    auto buffer = second.allocate(8);
    std::fill(buffer->bytes().begin(), buffer->bytes().end(), std::byte{2});
    auto view = consumers.open(buffer->buffer_ref());
    ASSERT_TRUE(view && *view);
    EXPECT_EQ((*view)->bytes()[0], std::byte{2});
}

TEST_F(SharedPoolTest, CollectionClosesOnlyIdleMappings) {
    ConsumerPool consumers;
    std::optional<SharedBufferView> held;
    std::chrono::steady_clock::time_point before;
    std::chrono::steady_clock::time_point after;
    std::string idle_name;
    std::string busy_name;
    {
        // The producer's own mappings go with its pool; only the consumer's stay.
        ProducerPool pool(config(0));
        auto idle = pool.allocate(8);
        auto busy = pool.allocate(8);
        held.emplace(std::move(*consumers.open(busy->buffer_ref()).value()));
        before = std::chrono::steady_clock::now();
        consumers.open(idle->buffer_ref()).value().reset();
        after = std::chrono::steady_clock::now();
        idle_name = idle->buffer_ref().buffer_name();
        busy_name = busy->buffer_ref().buffer_name();
    }

    ASSERT_TRUE(consumers.gc_at(before + 1000ms));
    EXPECT_TRUE(mapped_in(::getpid(), idle_name));
    ASSERT_TRUE(consumers.gc_at(after + 1001ms));
    EXPECT_FALSE(mapped_in(::getpid(), idle_name));
    ASSERT_TRUE(consumers.gc_at(after + 3600s));
    EXPECT_TRUE(mapped_in(::getpid(), busy_name));
}

TEST_F(SharedPoolTest, DelayedDropWaitsForTheLastHandOut) {
    auto start = std::chrono::steady_clock::now();
    {
        ProducerPool pool(SharedPoolConfig{300, scope_, true});
        (void)pool.allocate(8);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    bool seen = false;
    for (const std::string& line : take_logged()) {
        if (line.starts_with("INFO Delaying shared memory drop for ") && line.ends_with(" ms")) {
            int ms = std::stoi(line.substr(37));
            seen = ms > 250 && ms <= 300;
        }
    }
    EXPECT_TRUE(seen);
}

// A developer tool run with pipes on its three standard streams.
class Tool {
public:
    // `wrapper` runs the tool, as `setpriv` does under another user.
    explicit Tool(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {}) {
        int in[2];
        int out[2];
        int err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> copies = wrapper;
        copies.push_back(std::string(QUOREL_BIN_DIR) + "/quorel-shm");
        copies.insert(copies.end(), args.begin(), args.end());
        std::string path = copies.front();
        std::vector<char*> argv;
        for (std::string& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0) << path;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = ::fdopen(out[0], "r");
        stderr_ = err[0];
    }
    ~Tool() {
        close_input();
        wait();
        ::fclose(stdout_);
        ::close(stderr_);
    }
    pid_t pid() const { return pid_; }
    void write_line(const std::string& line) const {
        std::string text = line + "\n";
        EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string read_line() const {
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t length = ::getline(&line, &capacity, stdout_);
        std::string text = length > 0 ? std::string(line, static_cast<std::size_t>(length) - 1) : "";
        std::free(line);
        return text;
    }
    void close_input() {
        if (stdin_ >= 0) {
            ::close(std::exchange(stdin_, -1));
        }
    }
    int wait() {
        if (pid_ > 0) {
            ::waitpid(std::exchange(pid_, 0), &status_, 0);
        }
        return status_;
    }
    std::string error_text() const {
        std::string text;
        char chunk[4096];
        pollfd ready{stderr_, POLLIN, 0};
        while (::poll(&ready, 1, 0) > 0) {
            ssize_t got = ::read(stderr_, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    pid_t pid_ = 0;
    int status_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
    int stderr_ = -1;
};

// The scope of a reference's JSON text, as the tool prints it.
std::string scope_in(const std::string& ref) {
    const std::string start = R"({"scope":")";
    if (!ref.starts_with(start)) {
        return {};
    }
    return ref.substr(start.size(), ref.find('"', start.size()) - start.size());
}

TEST_F(SharedPoolTest, ToolsShareBuffersBetweenProcesses) {
    Tool producer({"produce", scope_, "1000", "3"});
    std::vector<std::string> refs;
    for (int n = 0; n < 3; ++n) {
        refs.push_back(producer.read_line());
    }
    const std::string scope = scope_in(refs[0]);
    EXPECT_TRUE(scope.ends_with("." + scope_)) << refs[0];
    EXPECT_EQ(refs[0], R"({"scope":")" + scope + R"(","size":1000,"index":0,"version":0})");
    EXPECT_EQ(refs[2], R"({"scope":")" + scope + R"(","size":1000,"index":2,"version":0})");

    Tool consumer({"consume"});
    for (int n = 0; n < 3; ++n) {
        consumer.write_line(refs[static_cast<std::size_t>(n)]);
        EXPECT_EQ(consumer.read_line(), "ok " + std::to_string(n) + " 0");
    }
    consumer.write_line(R"({"scope":")" + scope + R"(","size":1000,"index":1,"version":4})");
    EXPECT_EQ(consumer.read_line(), "stale 1");
    std::string name = scope + "_1000_0";
    EXPECT_TRUE(mapped_in(consumer.pid(), name));
    // The collector runs every 2 s and closes what was idle for over 1 s, so
    // a mapping goes about 3 s after its view.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (mapped_in(consumer.pid(), name) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(mapped_in(consumer.pid(), name));

    producer.close_input();
    EXPECT_EQ(producer.wait(), 0);
    consumer.write_line(refs[0]);
    EXPECT_EQ(consumer.read_line(), "stale 0");
    consumer.close_input();
    EXPECT_EQ(consumer.wait(), 0);
    EXPECT_NE(consumer.error_text().find("Failed to open shared memory: Failed to open shared memory mapping 2"),
              std::string::npos);
}

// Segment names are the user's own: another user's producer of the same scope
// and size neither blocks ours nor is blocked by it.
TEST_F(SharedPoolTest, ProducersOfTwoUsersWithOneScopeAndSizeBothRun) {
    constexpr uid_t kOther = 65534;
    const std::string as_other = "setpriv --reuid=" + std::to_string(kOther) + " --regid=" + std::to_string(kOther) +
                                 " --clear-groups";
    if (::geteuid() != 0 || std::system((as_other + " true").c_str()) != 0) {
        GTEST_SKIP() << "this process cannot run a program as uid " << kOther << " (needs root and setpriv)";
    }
    // The other user's lock folder, which only that user may enter.
    const auto other_runtime = std::filesystem::temp_directory_path() / ("shared-pool-other-" + std::to_string(::getpid()));
    std::filesystem::create_directories(other_runtime);
    ASSERT_EQ(::chown(other_runtime.c_str(), kOther, kOther), 0);
    ::chmod(other_runtime.c_str(), 0700);

    ProducerPool ours(config(0));
    auto mine = ours.allocate(1000);
    ASSERT_TRUE(mine) << mine.error().message;
    {
        Tool theirs({"produce", scope_, "1000", "2"},
                    {"setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                     "--clear-groups", "env", "XDG_RUNTIME_DIR=" + other_runtime.string()});
        const std::string first = theirs.read_line();
        const std::string scope = scope_in(first);
        EXPECT_TRUE(scope.ends_with("." + scope_)) << first << theirs.error_text();
        EXPECT_EQ(first, R"({"scope":")" + scope + R"(","size":1000,"index":0,"version":0})");
        EXPECT_EQ(theirs.read_line(), R"({"scope":")" + scope + R"(","size":1000,"index":1,"version":0})");
        auto again = ours.allocate(1000);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->buffer_ref().index, 1U);
        theirs.close_input();
        EXPECT_EQ(theirs.wait(), 0) << theirs.error_text();
    }
    std::filesystem::remove_all(other_runtime);
}

// A pool that ends takes its consumer lock files with it, and leftover
// removal takes those of the segments it removes.
TEST_F(SharedPoolTest, ConsumerLockFilesGoWithTheirSegments) {
    const auto lock_file = [&](const std::string& name) { return root_ / "quorel-locks" / ("quorel-shm-" + name + ".lock"); };
    {
        ProducerPool pool = pool_of(config(0));
        auto buffer = pool.allocate(64);
        ASSERT_TRUE(buffer);
        EXPECT_TRUE(std::filesystem::exists(lock_file(current_ + "_64_0")));
    }
    EXPECT_FALSE(std::filesystem::exists(lock_file(current_ + "_64_0")));

    std::string execution = "e" + std::to_string(::getpid());
    make_raw_segment("capture-" + execution + "_8_0", 12, 0600);
    ASSERT_TRUE(quorel_named_lock::NamedLock::create("quorel-shm-capture-" + execution + "_8_0", false));
    EXPECT_TRUE(std::filesystem::exists(lock_file("capture-" + execution + "_8_0")));
    EXPECT_EQ(remove_leftover_segments(execution), 1U);
    EXPECT_FALSE(std::filesystem::exists(lock_file("capture-" + execution + "_8_0")));
}

// A pool's names carry a random part: two pools of one name make different
// segments, and a name someone else took first is given up for a new one.
TEST_F(SharedPoolTest, ANameTakenBySomeoneElseIsRetriedWithANewOne) {
    ProducerPool one = pool_of(config(0));
    const std::string first = current_;
    EXPECT_NE(ProducerPool(config(0)).scope(), first);

    auto held = one.allocate(64);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->buffer_ref(), ref(64, 0, 0));
    // The next buffer's name, made first where others may write it.
    make_raw_segment(first + "_64_1", 68, 0644);
    take_logged();
    auto next = one.allocate(64);
    ASSERT_TRUE(next) << next.error().message;
    const SharedBufferRef& moved = next->buffer_ref();
    EXPECT_NE(moved.scope, first);
    EXPECT_TRUE(moved.scope.ends_with("." + scope_)) << moved.scope;
    EXPECT_EQ(moved.index, 1U);
    EXPECT_EQ(one.scope(), moved.scope);
    EXPECT_TRUE(logged("WARN Shared memory name " + first + "_64_1 is taken, choosing another"));
    // Each buffer keeps the name it was made with, and reaches its consumers.
    next->bytes()[0] = std::byte{3};
    ConsumerPool consumers;
    auto view = consumers.open(moved);
    ASSERT_TRUE(view && *view);
    EXPECT_EQ((*view)->bytes()[0], std::byte{3});
    view->reset();
    held = std::unexpected(SharedPoolError{});
    auto again = one.allocate(64);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->buffer_ref(), (SharedBufferRef{first, 64, 0, 1}));
    // The other's segment is left as it was.
    struct stat info {};
    ASSERT_EQ(::stat(("/dev/shm/" + segment(first + "_64_1")).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644U);
}

}  // namespace
