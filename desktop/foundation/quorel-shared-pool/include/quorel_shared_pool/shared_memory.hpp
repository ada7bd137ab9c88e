#pragma once

// Named shared-memory segments, the storage of the buffer pools. A segment is
// a POSIX shared-memory object "/quorel-shared-pool-<uid>-<name>", mapped whole for
// reading and writing. A pool buffer's segment holds a 4-byte version word
// followed by the buffer's data.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorel_shared_pool {

class SharedMemoryError {
public:
    enum class Kind { AlreadyExists, CreateFailed, OpenFailed, Other };

    static SharedMemoryError already_exists() { return SharedMemoryError(Kind::AlreadyExists, 0, {}); }
    static SharedMemoryError create_failed(std::uint32_t code) {
        return SharedMemoryError(Kind::CreateFailed, code, {});
    }
    static SharedMemoryError open_failed(std::uint32_t code) { return SharedMemoryError(Kind::OpenFailed, code, {}); }
    static SharedMemoryError other(std::string text) { return SharedMemoryError(Kind::Other, 0, std::move(text)); }

    Kind kind() const { return kind_; }
    // The errno of a failed create or open; 0 for the other kinds.
    std::uint32_t code() const { return code_; }
    std::string message() const;

private:
    SharedMemoryError(Kind kind, std::uint32_t code, std::string text)
        : kind_(kind), code_(code), text_(std::move(text)) {}
    Kind kind_;
    std::uint32_t code_;
    std::string text_;
};

// One mapped segment, held by one owner at a time, with its descriptor
// (close-on-exec). Releasing it unmaps the view; the creator also removes the
// name, so nobody can open the segment afterwards while processes that mapped
// it keep their memory.
class SharedMemory {
public:
    // Creates the segment exclusively, readable and writable by the user only;
    // with `populate`, its pages are made and mapped at once.
    static std::expected<SharedMemory, SharedMemoryError> create(std::string_view name, std::uint64_t size,
                                                                 bool populate = true);
    // Opens a segment of the user; `size` is only traced, the result has the
    // segment's own size.
    static std::expected<SharedMemory, SharedMemoryError> open(std::string_view name, std::uint64_t size);
    // Opens an existing segment for a producer, which then removes the name
    // at its release. One still empty is given `size` first: its creator was
    // killed before it sized the segment, and would have given it the same.
    static std::expected<SharedMemory, SharedMemoryError> adopt(std::string_view name, std::uint64_t size,
                                                                bool populate = true);

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    // The system name, "/quorel-shared-pool-<uid>-" and the caller's name.
    const std::string& name() const { return name_; }
    std::byte* view() const { return view_; }
    std::uint64_t size() const { return size_; }
    // The segment's descriptor, for handing the segment to another process
    // (the X server maps it to grab frames straight into it); it stays the
    // holder's.
    int descriptor() const { return fd_; }
    bool owner() const { return owner_; }

    // Makes this holder remove the name at its release, as the creator does.
    void adopt_name() { unlink_at_release_ = true; }

    // True once the segment's name was removed: a segment created later under
    // the same name is another segment.
    bool unlinked() const;

private:
    SharedMemory(std::string name, std::byte* view, std::uint64_t size, int fd, bool owner)
        : name_(std::move(name)), view_(view), fd_(fd), size_(size), owner_(owner), unlink_at_release_(owner) {}
    void release() noexcept;

    std::string name_;
    std::byte* view_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool owner_ = false;
    bool unlink_at_release_ = false;
};

// A pool buffer's segment with its data size: the version word at offset 0,
// then `data_size` bytes.
class BufferMemory {
public:
    // Refuses a segment too small for the version word and `data_size` bytes.
    static std::expected<BufferMemory, SharedMemoryError> from(SharedMemory memory, std::uint64_t data_size);

    std::uint64_t data_size() const { return data_size_; }
    std::span<std::byte> data() { return {memory_.view() + 4, static_cast<std::size_t>(data_size_)}; }
    std::span<const std::byte> data() const { return {memory_.view() + 4, static_cast<std::size_t>(data_size_)}; }

    // The version word, read and written whole so that another process never
    // sees half of it.
    std::uint32_t version() const;
    void set_version(std::uint32_t version);

    const SharedMemory& memory() const { return memory_; }

private:
    BufferMemory(SharedMemory memory, std::uint64_t data_size) : memory_(std::move(memory)), data_size_(data_size) {}
    SharedMemory memory_;
    std::uint64_t data_size_;
};

// The producer's memory for a new buffer: a new segment of data size + 4
// bytes, or the user's leftover segment of that name when one exists (it is
// then removed at the release like a created one). A segment of that name
// that is someone else's fails as AlreadyExists.
std::expected<BufferMemory, SharedMemoryError> create_or_open_memory(std::string_view name, std::uint64_t data_size,
                                                                    bool populate = true);

// The consumer's mapping of an existing buffer.
std::expected<BufferMemory, SharedMemoryError> open_buffer_memory(std::string_view name, std::uint64_t data_size);

// Removes the user's pool segments whose pool scope ends in "-" and
// `execution_scope`, and their consumer lock files: what a crashed run of
// that scope left. A segment that a running process of the user holds open or
// mapped stays. Only the main process calls it, while it holds the instance
// lock. Returns how many went.
std::size_t remove_leftover_segments(std::string_view execution_scope);

}  // namespace quorel_shared_pool
