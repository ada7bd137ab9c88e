#pragma once

// V4L2 requests, retried when a signal interrupts them.

#include <sys/ioctl.h>

#include <cerrno>

namespace quorel_capture::linux::capture::camera {

inline int xioctl(int fd, unsigned long request, void* argument) {
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace quorel_capture::linux::capture::camera
