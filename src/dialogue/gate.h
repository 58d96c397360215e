// The compatibility gate: COMPID? to the device and :*:COMPID? to its linked scanner, the
// notice box, and :*:BT_ACM1. for a base with linked scanners. One sequence serves both links
// and single- and multi-image files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "dialogue/identify.h"
#include "link/qorb.h"

class Channel;
class Log;

// One candidate image: bytes and size in memory.
struct GateImage {
    const uint8_t* data;
    size_t size;
};

// What the gate decided. Passed lets the flash go on to the transfer; every other verdict ends
// it (GateResultCode gives the result code the flash ends with).
enum class GateVerdict : int32_t {
    Passed,
    Cancelled,        // the host cancelled
    Declined,         // the user answered the notice with Cancel
    Failed,           // a command or its reply failed, or a linked scanner answered unexpectedly
    NotAligned,       // the file's size is not a multiple of 4
    Incompatible,     // no image lists the device's or the linked scanner's id
    InvalidFile,      // an image does not parse
    ScannerNotLinked, // the file is meant for a cordless scanner and none is linked to the base
};

// The result code a flash ends with on the verdict (CUR_SUCCESS for Passed).
int32_t GateResultCode(GateVerdict verdict);

// What the gate is asked about: the device as identification found it and the candidate images.
struct GateInput {
    bool isCordlessBase = false; // from identification
    int32_t nScannersLinked = 0; // from identification; bScannerLinked = base && count >= 1
    // Single-image file: one entry, the whole file. Multi-image file: the image table in table
    // order (outer part first), each entry the bytes of one image inside the file buffer.
    const GateImage* images = nullptr;
    size_t imageCount = 0;
    bool multiImage = false;
    // The size the alignment check tests (multiple of 4): the file's size. For a single-image
    // file that is the image being sent.
    size_t wholeFileSize = 0;
};

struct GateResult {
    GateVerdict verdict = GateVerdict::Passed;
    int32_t nCompatMatch = 0;    // 0, 10 or 20 (also set on HID, where callers use the flags)
    bool bScannerLinked = false; // set as soon as the gate starts, also on refusals
    bool bDeviceMatched = false; // the device's own id matched (HID reboot loop input)
    bool bScannerMatched = false;
    bool bDeviceAcked = false;   // the device acknowledged COMPID? (false: flashed unchecked)
    bool bLinkClosed = false;    // the gate closed the link (the "Incompatible" refusal only)
    int32_t nSelectedImage = -1; // index into images of the image to send; -1 when none
                                 // (single-image: 0 once a check matched)
};

// Runs the gate on the open channel: commands with SendCommand, one ReadReply per reply, and
// where replies come in reports the reports still pending drained after each exchange. While it
// runs, the host's cancel (env.cancel) is armed on the channel. On a refusal the caller runs its
// own closing and releases the image, except that for the Incompatible refusal closeLink has
// been called here (bLinkClosed), as that message must follow the closing; the caller then only
// releases the image. The gate never releases the image.
GateResult RunCompatibilityGate(Channel& channel, const DialogueEnv& env, const GateInput& input,
                                const std::function<void()>& closeLink);

// The replies of a device and of its linked scanner to COMPID? and :*:COMPID?, as read (count 0:
// nothing was read, or the query was not sent).
struct GateReplies {
    uint8_t device[kReplyBufferSize] = {};
    uint32_t deviceCount = 0;
    uint8_t scanner[kReplyBufferSize] = {};
    uint32_t scannerCount = 0;
};

// The gate's decision over recorded replies: the very steps of RunCompatibilityGate, with no
// link, no notice (taken as OK), no log line, and the link setting taken as acknowledged. What
// a flash of the same device with the same images would decide.
GateResult JudgeCompatibility(const GateInput& input, const GateReplies& replies);

// The image a passed gate sends: 0 for a single-image file; for a multi-image file the one the
// gate selected. -1 when none goes (a refusal, or a multi-image file that no check selected
// from, as for a device that does not acknowledge COMPID?).
int32_t GateImageToSend(const GateInput& input, const GateResult& result);

// Whether the id in a reply is listed in the image's compatible-product record. The reply is
// text ending at its first zero byte or at replyCapacity; it is cut in place.
bool FindCompatId(uint8_t* reply, size_t replyCapacity, const uint8_t* image, size_t imageSize, Log* log);

// What the device and its linked scanner answer to COMPID? and :*:COMPID?, asked as the gate
// asks; an id is -1 when the query was not acknowledged.
struct CompatIds {
    int32_t deviceId = -1;
    int32_t scannerId = -1;
};

// Sends COMPID? and, with a linked scanner, :*:COMPID? on the open channel; nothing else (no
// notice, no link setting). The channel stays open. record (may be null) receives the replies.
CompatIds QueryCompatIds(Channel& channel, const DialogueEnv& env, bool scannerLinked,
                         GateReplies* record = nullptr);

// The compatible id in a COMPID? reply (text ending at its first zero byte or at capacity),
// read without changing the reply; 0 when none stands there.
int32_t ReplyCompatId(const uint8_t* reply, size_t capacity);

// Whether the image's compatible-product record lists the id.
bool ImageListsCompatId(const uint8_t* image, size_t imageSize, uint32_t id);

// For a base without a linked scanner: 1 when the images are meant for the cordless scanner
// line, 0 when not, -1 when an image does not parse.
int32_t ImagesListScannerLine(const GateImage* images, size_t count);
