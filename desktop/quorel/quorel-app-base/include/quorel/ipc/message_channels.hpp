#pragma once

// The envelopes' channels: each service's context, the service handles, the
// main process's channels and their tests send and receive envelopes. Their
// code compiles once, in the IPC manager's unit, which makes both kinds,
// instead of in each of those units.

#include "quorel_async/mpsc_instances.hpp"
#include "quorel_store/service_messages.hpp"

QUOREL_MPSC_EXTERN(quorel_store::MainIpcMessage);
QUOREL_MPSC_EXTERN(quorel_store::ServiceIpcMessage);
