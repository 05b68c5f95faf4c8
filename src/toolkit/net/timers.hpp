#pragma once
// One-shot timers on the I/O threads, for rooms that must not see Asio.
#include "toolkit/net/runtime.hpp"
#include "toolkit/request_manager.hpp"

namespace tavri::toolkit::net {

// Each timer runs its function on an I/O thread (inside the fault guard), so
// the function must not block. Cancelling posts onto the timer's strand.
StartTimer Timers(Runtime& runtime);

}  // namespace tavri::toolkit::net
