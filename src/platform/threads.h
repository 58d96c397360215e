// Threads: start one, wait for it to end.
#pragma once

#include "platform/handle.h"

namespace plat {

using ThreadProc = void (*)(void* arg);

class Threads {
  public:
    virtual ~Threads() = default;
    // Starts a thread running proc(arg); returns an opaque handle or kInvalidHandle.
    virtual Handle StartThread(ThreadProc proc, void* arg) = 0;
    // Waits for the thread to end and releases its handle.
    virtual void JoinThread(Handle thread) = 0;
};

} // namespace plat
