// The calling thread's last error, whichever service failed (GetLastError semantics), and its
// native reason.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// A failure as the system reported it: its own code (errno on posix, GetLastError on Windows,
// the sim's code in the sim) and its text, with the call and the name it concerned where the
// backend knows them ("open /dev/ttyUSB0: No such file or directory"). An empty text: the
// platform knows no reason beyond the code.
struct NativeError {
    uint32_t code = 0;
    std::string text;
};

class Errors {
  public:
    virtual ~Errors() = default;
    // The Win32 code of the calling thread's last failing call.
    virtual uint32_t LastError() = 0;
    // The native reason of the same failure. This default is for platforms that know none.
    virtual NativeError LastNativeError() { return NativeError{LastError(), std::string()}; }
};

} // namespace plat
