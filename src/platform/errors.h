// The calling thread's last error, whichever service failed (GetLastError semantics).
#pragma once

#include <cstdint>

namespace plat {

class Errors {
  public:
    virtual ~Errors() = default;
    // The Win32 code of the calling thread's last failing call.
    virtual uint32_t LastError() = 0;
};

} // namespace plat
