// quorel-ipc: drives the IPC pieces from a shell.
//   quorel-ipc lock <name>   takes the named lock, prints "acquired" and holds
//                            it until standard input closes; prints
//                            "would-block" and exits 1 when it is held.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "quorel_named_lock/named_lock.hpp"

namespace {

int run_lock(std::string_view name) {
    auto lock = quorel_named_lock::NamedLock::create(name, false);
    if (!lock) {
        std::cerr << lock.error().message() << '\n';
        return 2;
    }
    auto guard = lock->try_lock();
    if (!guard) {
        if (guard.error() == quorel_named_lock::NamedLockError::Kind::WouldBlock) {
            std::cout << "would-block" << std::endl;
            return 1;
        }
        std::cerr << guard.error().message() << '\n';
        return 2;
    }
    std::cout << "acquired" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "lock") {
        return run_lock(argv[2]);
    }
    std::cerr << "usage: quorel-ipc lock <name>\n";
    return 2;
}
