// The handle type every platform service hands out.
#pragma once

#include <cstdint>

namespace plat {

using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// PurgeComm flags (serial ports and HID devices).
inline constexpr uint32_t kPurgeTxAbort = 0x01;
inline constexpr uint32_t kPurgeRxAbort = 0x02;
inline constexpr uint32_t kPurgeTxClear = 0x04;
inline constexpr uint32_t kPurgeRxClear = 0x08;
inline constexpr uint32_t kPurgeAll = 0x0F;

} // namespace plat
