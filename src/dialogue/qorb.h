// Reading serial replies with QORB packets cut out.
#pragma once

#include <cstdint>

class Log;
class Serial;

inline constexpr uint8_t QORB_SYN_VALUE = 0x16;
inline constexpr uint32_t kReplyBufferSize = 260;

bool FindQorbHeader(Log* log, const uint8_t* buffer, int32_t count, int32_t* iStartIdx,
                    uint32_t* length);
// Reads one reply of at most maxBytes into buffer. Buffers for more than one byte hold at least
// max(maxBytes, 260) bytes. Returns the number of reply bytes at the start of the buffer.
uint32_t ReadResponse(uint8_t* buffer, Serial& link, Log* log, uint32_t maxBytes, uint32_t timeoutMs);
