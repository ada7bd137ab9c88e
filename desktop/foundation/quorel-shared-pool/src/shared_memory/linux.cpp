/*
 * Makes, opens, maps and removes the shared-memory objects behind the pool's buffers on Linux.
 * Creating, opening and adopting all go through one mapping routine, whose result a SharedMemory
 * then owns until its release. BufferMemory puts a 4-byte version word in front of the data, so
 * segments are made 4 bytes larger than the data asked for. The leftover removal at the end works
 * on names instead: it lists the shared-memory folder, drops what a running process still holds,
 * and unlinks the rest with their lock files.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>

#include "quorel_log/log.hpp"
#include "quorel_named_lock/named_lock.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_shared_pool/shared_memory.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_shared_pool {

namespace {

constexpr std::string_view kMemoryTarget = "quorel_shared_pool::shared_memory::linux";
constexpr std::string_view kSegmentPrefix = "quorel-shared-pool-";
// Where the system keeps its shared-memory objects as files.
constexpr const char* kShmFolder = "/dev/shm";

// The objects of all users share one folder: the user's id in the name keeps
// another user's pools from taking, or blocking, ours.
std::string user_prefix() { return std::string(kSegmentPrefix) + std::to_string(::getuid()) + "-"; }

// For user id 1000 the buffer "ab.cam_64_0" becomes "/quorel-shared-pool-1000-ab.cam_64_0". The
// leading slash is the form shm_open expects; the file in the folder has the same name without it.
std::string system_name(std::string_view name) { return "/" + user_prefix() + std::string(name); }

using quorel_sys::errno_text;

// Another user's object, or one others may write, could feed us foreign data.
bool ours(const struct stat& info) { return info.st_uid == ::getuid() && (info.st_mode & 077) == 0; }

// A plain record that frees nothing by itself: whoever gets one must hand it to a SharedMemory, or
// the mapping and the descriptor leak.
struct Mapping {
    std::byte* view;
    std::uint64_t size;
    int fd;
};

// The errno value stays in the error as its code, which create_or_open_memory later compares with
// EACCES.
std::expected<Mapping, SharedMemoryError> fail(bool create, int code) {
    auto value = static_cast<std::uint32_t>(code);
    return std::unexpected(create ? SharedMemoryError::create_failed(value) : SharedMemoryError::open_failed(value));
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<pool scope>_<size>_<index>" of a segment whose pool scope ends in "-" and
// the execution scope.
bool leftover_of(std::string_view entry, std::string_view prefix, std::string_view execution_scope) {
    if (!entry.starts_with(prefix)) {
        return false;
    }
    // Parsed from the right, where the index and then the size stand: "capture-e5_8_0" gives index
    // 0, size 8 and scope "capture-e5".
    std::string_view rest = entry.substr(prefix.size());
    auto index_at = rest.rfind('_');
    if (index_at == std::string_view::npos || !all_digits(rest.substr(index_at + 1))) {
        return false;
    }
    rest = rest.substr(0, index_at);
    auto size_at = rest.rfind('_');
    if (size_at == std::string_view::npos || !all_digits(rest.substr(size_at + 1))) {
        return false;
    }
    std::string_view scope = rest.substr(0, size_at);
    // For execution scope "e5", "capture-e5" matches but "capture-xe5" does not, as the character
    // before it must be '-'. The length test comes first so that this position exists.
    return scope.size() > execution_scope.size() && scope.ends_with(execution_scope) &&
           scope[scope.size() - execution_scope.size() - 1] == '-';
}

}  // namespace

std::string SharedMemoryError::message() const {
    switch (kind_) {
        case Kind::AlreadyExists: return "Shared memory mapping already exists";
        // The number is the errno of the failed call, such as 2 for an object that does not exist.
        case Kind::CreateFailed: return "Failed to create shared memory mapping " + std::to_string(code_);
        case Kind::OpenFailed: return "Failed to open shared memory mapping " + std::to_string(code_);
        case Kind::Other: return text_;
    }
    return text_;
}

namespace {

// Create insists on a new object, Open takes an existing one as it is, and Adopt also gives a size
// to an existing one that is still empty.
enum class Access { Create, Open, Adopt };

// For an existing object the mapping has the object's real size, not the one asked for, so callers
// must check that it is large enough.
std::expected<Mapping, SharedMemoryError> map_segment(std::string_view name, std::uint64_t size, Access access,
                                                      bool populate_pages = false) {
    const bool create = access == Access::Create;
    std::string full = system_name(name);
    quorel_log::trace(kMemoryTarget, "{} shared memory object {} of {} bytes", create ? "Creating" : "Openning", full,
                      size);
    // off_t is signed, so a larger value would turn negative in the ftruncate calls below.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return fail(create, EINVAL);
    }
    // Close-on-exec, so no service process inherits another's segments.
    int flags = create ? (O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC) : (O_RDWR | O_CLOEXEC);
    // Mode 0600 gives no rights to group or others, which the ownership check on a later open
    // requires.
    int fd = ::shm_open(full.c_str(), flags, 0600);
    if (fd < 0) {
        // Saved at once, because the logging call may change errno.
        int code = errno;
        quorel_log::debug(kMemoryTarget, "shm_open error: {} ({})", code, errno_text(code));
        if (create && code == EEXIST) {
            return std::unexpected(SharedMemoryError::already_exists());
        }
        return fail(create, code);
    }
    std::uint64_t mapped = 0;
    // The code arrives by value, so the close cannot overwrite it. The name is removed only if
    // this call made the object; an existing one is left in place.
    auto close_failed = [&](int code) {
        ::close(fd);
        if (create) {
            ::shm_unlink(full.c_str());
        }
        return fail(create, code);
    };
    if (create) {
        // A new object has no bytes until this call, and the bytes it adds read as zero. Whoever
        // opens the object before this sees size 0.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            return close_failed(errno);
        }
        mapped = size;
    } else {
        struct stat info {};
        // Asked through the descriptor, so the object checked is the one that gets mapped, even if
        // the name changes hands meanwhile.
        if (::fstat(fd, &info) != 0) {
            return close_failed(errno);
        }
        // Mode 0644 fails here, since 0644 & 077 leaves 044. The EACCES tells
        // create_or_open_memory that the name belongs to someone else.
        if (!ours(info)) {
            return close_failed(EACCES);
        }
        mapped = static_cast<std::uint64_t>(info.st_size);
        // An empty object is what a creator leaves when it ends between making and sizing it. A
        // plain open does not size it and fails below with EINVAL.
        if (mapped == 0 && access == Access::Adopt) {
            if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
                return close_failed(errno);
            }
            mapped = size;
        }
    }
    // mmap refuses a length of zero, so this case is turned away before it.
    if (mapped == 0) {
        return close_failed(EINVAL);
    }
    // A producer's segment that it fills whole, frame after frame, for as
    // long as its pool lives, has its pages made and mapped at once, not one
    // fault at a time on its first fill.
    const int populate = access != Access::Open && populate_pages ? MAP_POPULATE : 0;
    void* address =
        ::mmap(nullptr, static_cast<std::size_t>(mapped), PROT_READ | PROT_WRITE, MAP_SHARED | populate, fd, 0);
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    if (address == MAP_FAILED) {
        return close_failed(errno);
    }
    quorel_log::trace(kMemoryTarget, "\t{}", address);
    // The descriptor stays open beside the mapping, because unlinked() asks it for the link count
    // later.
    return Mapping{static_cast<std::byte*>(address), mapped, fd};
}

}  // namespace

std::expected<SharedMemory, SharedMemoryError> SharedMemory::create(std::string_view name, std::uint64_t size,
                                                                    bool populate) {
    auto mapping = TRY(map_segment(name, size, Access::Create, populate));
    return SharedMemory(system_name(name), mapping.view, mapping.size, mapping.fd, true);
}

std::expected<SharedMemory, SharedMemoryError> SharedMemory::open(std::string_view name, std::uint64_t size) {
    auto mapping = TRY(map_segment(name, size, Access::Open));
    return SharedMemory(system_name(name), mapping.view, mapping.size, mapping.fd, false);
}

std::expected<SharedMemory, SharedMemoryError> SharedMemory::adopt(std::string_view name, std::uint64_t size,
                                                                   bool populate) {
    auto mapping = TRY(map_segment(name, size, Access::Adopt, populate));
    SharedMemory memory(system_name(name), mapping.view, mapping.size, mapping.fd, false);
    // Opened like any existing segment, but the name is then taken over, so that the segment goes
    // at release as a created one does.
    memory.adopt_name();
    return memory;
}

// The null view marks the source as released, so its destructor neither unmaps nor unlinks what
// now belongs here.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      view_(std::exchange(other.view_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      owner_(other.owner_),
      unlink_at_release_(other.unlink_at_release_) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::move(other.name_);
        view_ = std::exchange(other.view_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        owner_ = other.owner_;
        unlink_at_release_ = other.unlink_at_release_;
    }
    return *this;
}

SharedMemory::~SharedMemory() { release(); }

// Unlinking removes only the name: processes that have the segment mapped keep their memory until
// they unmap it. A failed unmap is logged and the name and descriptor are still dealt with.
void SharedMemory::release() noexcept {
    if (view_ == nullptr) {
        return;
    }
    if (::munmap(view_, static_cast<std::size_t>(size_)) != 0) {
        quorel_log::debug(kMemoryTarget, "error while unmapping view of file {}", errno_text(errno));
    }
    view_ = nullptr;
    if (unlink_at_release_) {
        ::shm_unlink(name_.c_str());
    }
    ::close(std::exchange(fd_, -1));
}

// Looks at the object held, not at its name, since a new producer may have made another object
// under the same name. A failed fstat counts as unlinked.
bool SharedMemory::unlinked() const {
    struct stat info {};
    return ::fstat(fd_, &info) != 0 || info.st_nlink == 0;
}

std::expected<BufferMemory, SharedMemoryError> BufferMemory::from(SharedMemory memory, std::uint64_t data_size) {
    // The first test keeps the subtraction from wrapping. A segment of 104 bytes holds 100 bytes
    // of data and the version, but not 101, as only 3 bytes would remain.
    if (data_size > memory.size() || memory.size() - data_size < 4) {
        return std::unexpected(SharedMemoryError::other("Shared memory mapping " + memory.name() + " holds " +
                                                        std::to_string(memory.size()) + " bytes, fewer than " +
                                                        std::to_string(data_size) + " and the version"));
    }
    return BufferMemory(std::move(memory), data_size);
}

// Reads the first four bytes of the segment. The acquire load pairs with the release store in
// set_version: a reader that sees a version also sees what the producer wrote before storing it.
std::uint32_t BufferMemory::version() const {
    // Segments start on a page, so the word is aligned.
    return std::atomic_ref(*reinterpret_cast<std::uint32_t*>(memory_.view())).load(std::memory_order_acquire);
}

void BufferMemory::set_version(std::uint32_t version) {
    std::atomic_ref(*reinterpret_cast<std::uint32_t*>(memory_.view())).store(version, std::memory_order_release);
}

namespace {

std::expected<std::uint64_t, SharedMemoryError> segment_size(std::uint64_t data_size) {
    if (data_size == 0) {
        return std::unexpected(SharedMemoryError::other("Size must be greater than 0"));
    }
    // Without this limit the sum would wrap: the largest value minus 3, plus 4, gives 0.
    if (data_size > std::numeric_limits<std::uint64_t>::max() - 4) {
        return std::unexpected(SharedMemoryError::other("Size is too large"));
    }
    return data_size + 4;
}

}  // namespace

std::expected<BufferMemory, SharedMemoryError> create_or_open_memory(std::string_view name, std::uint64_t data_size,
                                                                    bool populate) {
    auto size = TRY(segment_size(data_size));
    auto created = SharedMemory::create(name, size, populate);
    if (!created && created.error().kind() == SharedMemoryError::Kind::AlreadyExists) {
        // Adopting keeps the content of the segment, so the caller must set the version itself. If
        // the object vanished after the failed create, the open error is passed on as it is.
        created = SharedMemory::adopt(name, size, populate);
        // Someone else's: the name is taken, and another one may do.
        if (!created && created.error().code() == EACCES) {
            return std::unexpected(SharedMemoryError::already_exists());
        }
    }
    if (!created) {
        return std::unexpected(created.error());
    }
    // An adopted segment with bytes in it is not resized, so one too small for the data is refused
    // here.
    return BufferMemory::from(std::move(*created), data_size);
}

std::expected<BufferMemory, SharedMemoryError> open_buffer_memory(std::string_view name, std::uint64_t data_size) {
    auto size = TRY(segment_size(data_size));
    // An open uses the size only for the limit check and the log; whether the segment really holds
    // that much is decided by BufferMemory::from.
    auto opened = TRY(SharedMemory::open(name, size));
    return BufferMemory::from(std::move(opened), data_size);
}

namespace {

// The names of our segments that a running process of ours holds open or
// mapped. A main process of the same scope that runs under another home
// folder holds another instance lock, and its segments are no leftovers.
std::set<std::string, std::less<>> segments_in_use(std::string_view prefix) {
    std::set<std::string, std::less<>> names;
    const std::string path_prefix = std::string(kShmFolder) + "/" + std::string(prefix);
    const auto note = [&](std::string_view path) {
        // The kernel adds this suffix once a file has lost its name, so such a mapping does not
        // keep the name in use.
        if (path.ends_with(" (deleted)")) {
            return;
        }
        if (path.starts_with(path_prefix)) {
            // Cuts off "/dev/shm/" and keeps the user's prefix, the same form in which the
            // candidates are listed.
            names.emplace(path.substr(std::string_view(kShmFolder).size() + 1));
        }
    };
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(processes)) {
        struct stat info {};
        // Only the numbered folders are processes. One that ends during the scan fails the stat
        // and is passed over.
        if (!all_digits(entry->d_name) || ::fstatat(::dirfd(processes), entry->d_name, &info, 0) != 0 ||
            info.st_uid != ::getuid()) {
            continue;
        }
        const std::string process = std::string("/proc/") + entry->d_name;
        std::ifstream maps(process + "/maps");
        for (std::string line; std::getline(maps, line);) {
            // The path is the last column of a maps line, so everything from the folder name on is
            // the path.
            if (const auto at = line.find(kShmFolder); at != std::string::npos) {
                note(std::string_view(line).substr(at));
            }
        }
        // The descriptors are read as well, because a segment that is open but not yet mapped does
        // not show in the maps.
        if (DIR* fds = ::opendir((process + "/fd").c_str())) {
            while (const dirent* fd = ::readdir(fds)) {
                char target[512];
                const ssize_t length = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
                if (length > 0) {
                    // readlinkat adds no terminating zero, so the text is bounded by the returned
                    // length.
                    note(std::string_view(target, static_cast<std::size_t>(length)));
                }
            }
            ::closedir(fds);
        }
    }
    ::closedir(processes);
    return names;
}

}  // namespace

std::size_t remove_leftover_segments(std::string_view execution_scope) {
    const std::string prefix = user_prefix();
    // The folder is read before the running processes are: a segment that
    // another process of the scope creates after the folder was read is no
    // candidate, and one created before it is open in its process by the
    // time the processes are read. Read the other way round, a segment made
    // in between was neither in use nor missed, and went from under its
    // producer.
    std::vector<std::string> candidates;
    DIR* folder = ::opendir(kShmFolder);
    if (folder == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(folder)) {
        struct stat info {};
        // The name is tested first, so only matching entries cost a stat. A symbolic link is
        // judged by its own owner, not by its target's.
        if (leftover_of(entry->d_name, prefix, execution_scope) &&
            ::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_uid == ::getuid()) {
            candidates.emplace_back(entry->d_name);
        }
    }
    ::closedir(folder);
    // Saves the walk through all processes when there is nothing to remove.
    if (candidates.empty()) {
        return 0;
    }
    const auto in_use = segments_in_use(prefix);
    std::size_t removed = 0;
    for (const std::string& name : candidates) {
        if (in_use.contains(name)) {
            continue;
        }
        // The listed name already carries the user's prefix, so it needs only the slash and must
        // not go through system_name, which would add the prefix again.
        if (::shm_unlink(("/" + name).c_str()) == 0) {
            ++removed;
        }
        // Without the prefix the name is the plain buffer name, from which the producer derived
        // the lock's name.
        quorel_named_lock::remove_lock_file(consumer_lock_name(std::string_view(name).substr(prefix.size())));
    }
    if (removed > 0) {
        quorel_log::info(kMemoryTarget, "Removed {} shared memory segments left by an earlier run", removed);
    }
    return removed;
}

}  // namespace quorel_shared_pool
