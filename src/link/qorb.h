// Reading serial replies with QORB packets cut out.
#pragma once

#include <cstdint>

#include "link/protocol.h"

class Log;
class Serial;

inline constexpr uint32_t kReplyBufferSize = 260;

// Limits of one ReadResponse call, whatever the device keeps sending: its phases stop once the
// call has run kQorbCallTimeFactor times its time-out (at least kQorbCallMinCapMs) or has read
// kQorbCallByteBudget bytes.
inline constexpr uint32_t kQorbCallTimeFactor = 20;
inline constexpr uint32_t kQorbCallMinCapMs = 1000;
inline constexpr uint32_t kQorbCallByteBudget = 256 * 1024;

// Looks for a QORB header at the first SYN among count bytes. True with iStartIdx and length
// for a complete valid header; true with length 0 when fewer than seven bytes stand from the
// SYN on; false when there is no SYN or the first SYN does not start a valid header.
bool FindQorbHeader(Log* log, const uint8_t* buffer, int32_t count, int32_t* iStartIdx, uint32_t* length);
// Reads one reply of at most maxBytes into buffer. A buffer for one byte holds one byte; a
// buffer for more holds at least max(maxBytes, 260) bytes. Returns the number of reply bytes at
// the start of the buffer; nothing is written at or beyond that capacity. 0 when the port is
// closed or has gone, or nothing came within the time-out. With idleMs, a reading phase that
// has had bytes also ends once the line has been quiet that long after its last byte (a reply
// released piece by piece is read one piece per call without waiting out the time-out).
// With failed, it tells whether the call ended on a read of the port that failed.
uint32_t ReadResponse(uint8_t* buffer, Serial& link, Log* log, uint32_t maxBytes, uint32_t timeoutMs,
                      uint32_t idleMs = 0, bool* failed = nullptr);
