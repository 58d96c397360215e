// What a flash type (the number a device's identification tells, m_deviceKind) means for a
// flash. Every decision that depends on the type asks here, so a new type is one more case.
#pragma once

#include <cstdint>

struct FlashTypeRules {
    // The identification named a type (0: it named none, or nothing answered).
    bool told = false;
    // The device reports its storage after the transfer: the transmitter waits for that report,
    // and once it has come the serial phase goes straight to following the reboot. A device of a
    // type without one says its one word on the image (ACK or NAK) with its acknowledgement.
    bool storageReport = false;
};

inline FlashTypeRules RulesOfFlashType(int32_t flashType) {
    FlashTypeRules rules;
    rules.told = flashType != 0;
    rules.storageReport = flashType == 5;
    return rules;
}
