#pragma once

// A broadcast channel's code for one value type, compiled in one unit of the
// program, as `mpsc_instances.hpp` does for a queue: a header that names a
// widely received channel declares it with `QUOREL_BROADCAST_EXTERN(T);`
// (with `T` complete), and the one source that makes the channel defines it
// with `QUOREL_BROADCAST_INSTANTIATE(T);`. Both go at global scope; `T` names
// a type and holds no comma.

#include <cstddef>
#include <utility>

#include "quorel_async/broadcast.hpp"
#include "quorel_async/detail/wait.hpp"

#define QUOREL_BROADCAST_INSTANCES_(prefix, T)                                                          \
    prefix template struct quorel_async::broadcast::detail::State<T>;                                   \
    prefix template class quorel_async::broadcast::detail::RecvOp<T>;                                   \
    prefix template class quorel_async::detail::QueuedOp<quorel_async::broadcast::detail::RecvOp<T>>;   \
    prefix template class quorel_async::detail::CountedSender<quorel_async::broadcast::detail::State<T>,   \
                                                               quorel_async::broadcast::detail::StateBase>; \
    prefix template class quorel_async::broadcast::Sender<T>;                                           \
    prefix template class quorel_async::broadcast::Receiver<T>;                                         \
    prefix template std::pair<quorel_async::broadcast::Sender<T>, quorel_async::broadcast::Receiver<T>> \
    quorel_async::broadcast::channel<T>(std::size_t capacity)

#define QUOREL_BROADCAST_EXTERN(T) QUOREL_BROADCAST_INSTANCES_(extern, T)
#define QUOREL_BROADCAST_INSTANTIATE(T) QUOREL_BROADCAST_INSTANCES_(, T)
