// The serial link: a byte channel to a scanner on an RS-232 port or a USB virtual COM port.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class Log;

class Serial {
public:
    Serial();
    virtual ~Serial(); // closes the port as ClosePort does

    bool OpenPort(const wchar_t* portName, FlashSerialSettings settings, Log* log);
    void ClosePort();
    bool ChangeDcbSettings(FlashDcb dcb, Log* log);
    void PurgePort();
    void DrainInput();
    uint32_t WritePort(const void* buffer, uint32_t length);
    int32_t WritePortPaced(const void* buffer, int32_t count);
    static FlashSerialSettings* InitFlashPortSettings(FlashSerialSettings* settings);

    // Direct access used by the dialogue: one non-blocking read or write on hPort.
    // waitMs bounds how long a read that finds nothing may sleep in the platform.
    bool ReadDirect(void* buffer, uint32_t length, uint32_t waitMs = 0);
    bool WriteDirect(const void* buffer, uint32_t length);

    bool bOpen;
    plat::Handle hPort;
    uint32_t dwBytesRead;
    uint32_t dwBytesWritten;
};
