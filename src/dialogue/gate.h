// The compatibility gate: COMPID? to the device and :*:COMPID? to its linked scanner, the
// notice box, and :*:BT_ACM1. for a base with linked scanners. One sequence serves both links
// and single- and multi-image files.
#pragma once

#include <cstddef>
#include <cstdint>

struct CFlashContext;
class Log;

// One candidate image: bytes and size in memory.
struct GateImage {
    const uint8_t* data;
    size_t size;
};

struct GateRequest {
    int32_t link;                 // IDENTIFY_LINK_SERIAL or IDENTIFY_LINK_HID
    bool isCordlessBase;          // from identification
    int32_t nScannersLinked;      // from identification
    const GateImage* images;      // one entry for a single-image file; the image table otherwise
    size_t imageCount;
    bool multiImage;
    size_t wholeFileSize;         // the alignment check uses the file's size
};

struct GateOutcome {
    int32_t result = -1;          // -1: passed; otherwise the result code of the refusal
    int32_t nCompatMatch = 0;     // 0, 10 or 20
    bool bScannerLinked = false;
    bool bDeviceMatched = false;
    bool bScannerMatched = false;
    int32_t nSelectedImage = -1;  // multi-image: the image to send
};

// Runs the gate on the open link. The caller runs its own closing sequence on refusal
// (the HID closing before the "Incompatible" message is done here, as that message requires).
GateOutcome RunCompatibilityGate(CFlashContext* ctx, const GateRequest& request);

// Whether the id in a reply is listed in the image's compatible-product record. Cuts the reply.
bool FindCompatId(uint8_t* reply, size_t replyCapacity, const uint8_t* image, size_t imageSize, Log* log);
