#pragma once

// A channel's code for one value type, compiled in one unit of the program.
// A header that names a widely used channel declares it with
// `QUOREL_MPSC_EXTERN(T);` (with `T` complete), and the one source that makes
// the channel, which compiles that code anyway, defines it with
// `QUOREL_MPSC_INSTANTIATE(T);`. Every other unit that sends, receives or
// makes such a channel then calls that code instead of compiling its own
// copy. Both go at global scope; `T` names a type and holds no comma.

#include <cstddef>
#include <utility>

#include "quorel_async/detail/wait.hpp"
#include "quorel_async/mpsc.hpp"

#define QUOREL_MPSC_INSTANCES_(prefix, T)                                                           \
    prefix template struct quorel_async::mpsc::detail::State<T>;                                    \
    prefix template class quorel_async::detail::QueuedSend<quorel_async::mpsc::detail::SendOp<T>,      \
                                                            quorel_async::mpsc::detail::State<T>, T>;   \
    prefix template class quorel_async::mpsc::detail::SendOp<T>;                                    \
    prefix template class quorel_async::mpsc::detail::RecvOp<T>;                                    \
    prefix template class quorel_async::detail::QueuedOp<quorel_async::mpsc::detail::SendOp<T>>;    \
    prefix template class quorel_async::detail::QueuedOp<quorel_async::mpsc::detail::RecvOp<T>>;    \
    prefix template class quorel_async::detail::CountedSender<quorel_async::mpsc::detail::State<T>,    \
                                                               quorel_async::mpsc::detail::StateBase>;  \
    prefix template class quorel_async::mpsc::detail::SenderBase<T>;                                \
    prefix template class quorel_async::mpsc::Sender<T>;                                            \
    prefix template class quorel_async::mpsc::Receiver<T>;                                          \
    prefix template std::pair<quorel_async::mpsc::Sender<T>, quorel_async::mpsc::Receiver<T>>       \
    quorel_async::mpsc::channel<T>(std::size_t capacity)

#define QUOREL_MPSC_EXTERN(T) QUOREL_MPSC_INSTANCES_(extern, T)
#define QUOREL_MPSC_INSTANTIATE(T) QUOREL_MPSC_INSTANCES_(, T)
