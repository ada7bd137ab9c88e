/*
 * Turns a socket path into one that fits sockaddr_un, keeping a short path as it is and rewriting
 * a long one to go through an open descriptor of its folder.
 */
#include "ipc/socket_address.hpp"
#include "quorel_sys/error_text.hpp"

#include <fcntl.h>
#include <sys/un.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quorel::ipc {

namespace {

// One byte is kept for the terminating NUL.
constexpr std::size_t kLongest = sizeof(sockaddr_un::sun_path) - 1;

using quorel_sys::errno_text;

}  // namespace

std::expected<SocketAddress, std::string> SocketAddress::of(const std::string& path) {
    if (path.size() <= kLongest) {
        return SocketAddress(quorel_sys::Fd(), path);
    }
    const std::filesystem::path whole(path);
    const std::string folder = whole.parent_path().string();
    const std::string name = whole.filename().string();
    quorel_sys::Fd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) {
        return std::unexpected(errno_text(errno));
    }
    std::string through = "/proc/self/fd/" + std::to_string(opened.get()) + "/" + name;
    if (name.empty() || through.size() > kLongest) {
        return std::unexpected(errno_text(ENAMETOOLONG));
    }
    // The descriptor moves into the result because the /proc path contains its number and resolves
    // only while it stays open.
    return SocketAddress(std::move(opened), std::move(through));
}

}  // namespace quorel::ipc
