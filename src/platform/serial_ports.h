// Serial ports, with Win32 comm semantics.
#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "plovant03/plovant03.h"

namespace plat {

// SetCommMask events.
inline constexpr uint32_t kEvDsr = 0x10;

class SerialPorts {
  public:
    virtual ~SerialPorts() = default;
    virtual Handle SerialOpen(const wchar_t* name) = 0;
    virtual bool SerialSetTimeouts(Handle h, const FlashCommTimeouts& t) = 0;
    virtual bool SerialSetupComm(Handle h, uint32_t inQueue, uint32_t outQueue) = 0;
    virtual bool SerialSetState(Handle h, const FlashDcb& dcb) = 0;
    virtual bool SerialGetState(Handle h, FlashDcb* dcb) = 0;
    virtual bool SerialPurge(Handle h, uint32_t flags) = 0;
    // Returns at once with the bytes already received (possibly none). When none are there,
    // waits at most waitMs for the first one; waitMs 0 never waits. A poll that finds nothing
    // is where the sim clock advances.
    virtual bool SerialRead(Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) = 0;
    virtual bool SerialWrite(Handle h, const void* buf, uint32_t n, uint32_t* written) = 0;
    // A write that waits at most maxWaitMs for the line to take the bytes, whatever time-outs
    // the port has: true with *written below n when the time ran out. The default is for
    // platforms without a line that can stall.
    virtual bool SerialWriteFor(Handle h, const void* buf, uint32_t n, uint32_t* written,
                                uint32_t maxWaitMs) {
        (void)maxWaitMs;
        return SerialWrite(h, buf, n, written);
    }
    // ClearCommError: bytes still queued for output.
    virtual bool SerialOutQueue(Handle h, uint32_t* outQueue) = 0;
    virtual bool SerialFlush(Handle h) = 0;
    virtual bool SerialSetCommMask(Handle h, uint32_t mask) = 0;
    // WaitCommEvent, bounded: false with LastError() set on failure, also when maxWaitMs passed.
    virtual bool SerialWaitCommEvent(Handle h, uint32_t* events, uint32_t maxWaitMs) = 0;
    virtual void SerialClose(Handle h) = 0;
};

} // namespace plat
