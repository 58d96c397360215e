#include "dialogue/gate.h"

#include <cstring>

#include "api/context.h"
#include "dialogue/decimal.h"
#include "dialogue/identify.h"
#include "link/qorb.h"
#include "mocf_shared/Gen6ObjectParser.h"
#include "mocf_shared/MocfParser.h"

namespace {

constexpr uint8_t kAck = 0x06;
constexpr int kDrainReads = 64;
constexpr uint32_t kCordlessScannerLine = 2; // compatible id of the cordless scanner line

const char kCompidQuery[] = "COMPID?.";
const char kScannerQuery[] = ":*:COMPID?.";
const char kLinkSetting[] = ":*:BT_ACM1.";

const wchar_t kNoticeText[] =
    L"Zorvanic recommends that customers update/upgrade to the latest then-current release version of the "
    L"software offerings whenever they are made publicly available in order to receive the latest security "
    L"patches for known vulnerabilities. Any download of, installation of, or access to any older "
    L"versions of the software offerings or any downgrading from the then-current version of our "
    L"software offerings by you shall be at your own risk. \n";

// The command exchange of the gate on either link: one command out, one reply in.
// With recorded replies it talks to no link: each command is answered with the reply recorded
// for it (the link setting with an acknowledgement), so that the gate's own steps decide over
// what identification was told.
class GateLink {
  public:
    GateLink(CFlashContext* ctx, bool hid, const GateReplies* replay = nullptr)
        : m_ctx(ctx), m_hid(hid), m_replay(replay) {
        Clear();
    }

    // Sends SYN 'M' CR and the text; true when the whole command went out.
    bool Send(const char* text) {
        Clear();
        const size_t n = std::strlen(text);
        if (m_replay) {
            m_sent = text;
            return true;
        }
        if (m_hid) {
            m_send[0] = 0xFD;
            m_send[1] = static_cast<uint8_t>(n + 5);
            Frame(m_send + 2, text, n);
            return m_ctx->m_usb.WriteUSBPort(m_send, static_cast<uint32_t>(n + 5)) == 64;
        }
        Frame(m_send, text, n);
        return m_ctx->m_serial.WritePort(m_send, static_cast<uint32_t>(n + 3)) >= n + 3;
    }

    // Reads one reply into the cleared reply buffer; the count read.
    uint32_t Read() {
        std::memset(m_reply, 0, sizeof m_reply);
        if (m_replay) return Replay();
        if (!m_hid)
            return ReadResponse(m_reply, m_ctx->m_serial, m_ctx->m_log, kReplyBufferSize,
                                m_ctx->m_responseTimeout);
        const uint32_t count =
            m_ctx->m_usb.ReadUSBPort(m_reply, m_ctx->m_log, m_ctx->m_responseTimeout, kReplyBufferSize);
        // The reply is the report's data; what follows it in the report is not text.
        if (count < kReplyBufferSize) std::memset(m_reply + count, 0, kReplyBufferSize - count);
        return count;
    }

    bool Acked() const { return std::memchr(m_reply, kAck, TextLength()) != nullptr; }

    // HID: reads and drops the reports still pending.
    void Drain() {
        if (!m_hid || m_replay) return;
        for (int i = 0; i < kDrainReads; ++i) {
            std::memset(m_reply, 0, sizeof m_reply);
            if (m_ctx->m_usb.ReadUSBPort(m_reply, m_ctx->m_log, m_ctx->m_responseTimeout, kReplyBufferSize) ==
                0)
                break;
        }
    }

    uint8_t* Reply() { return m_reply; }

  private:
    uint32_t Replay() {
        const uint8_t* recorded = nullptr;
        uint32_t count = 0;
        if (std::strcmp(m_sent, kCompidQuery) == 0) {
            recorded = m_replay->device;
            count = m_replay->deviceCount;
        } else if (std::strcmp(m_sent, kScannerQuery) == 0) {
            recorded = m_replay->scanner;
            count = m_replay->scannerCount;
        } else {
            m_reply[0] = kAck;
            return 1;
        }
        count = count < kReplyBufferSize ? count : kReplyBufferSize;
        std::memcpy(m_reply, recorded, count);
        return count;
    }

    void Clear() {
        std::memset(m_send, 0, sizeof m_send);
        std::memset(m_reply, 0, sizeof m_reply);
    }
    static void Frame(uint8_t* out, const char* text, size_t n) {
        out[0] = 0x16;
        out[1] = 'M';
        out[2] = 0x0D;
        std::memcpy(out + 3, text, n);
    }
    size_t TextLength() const { return strnlen(reinterpret_cast<const char*>(m_reply), kReplyBufferSize); }

    CFlashContext* m_ctx;
    bool m_hid;
    const GateReplies* m_replay;
    const char* m_sent = "";
    uint8_t m_send[kReplyBufferSize];
    uint8_t m_reply[kReplyBufferSize];
};

// The notice box; false when the user cancelled. Where no box can be shown the notice goes to
// the log and counts as accepted. Without a context (a decision over recorded replies) nothing
// is shown and the answer is OK.
bool ConfirmNotice(CFlashContext* ctx) {
    if (!ctx) return true;
    int answer =
        plat::Current().MessageBox(kNoticeText, L"Warning", plat::kMbOkCancel | plat::kMbIconExclamation);
    if (answer == 0) {
        LogPrintf(ctx, LOG_ALWAYS, L"%s", kNoticeText);
        answer = plat::kIdOk;
    }
    if (answer == plat::kIdCancel) {
        LogPrintf(ctx, LOG_INFO, L"User selected Cancel\n");
        return false;
    }
    LogPrintf(ctx, LOG_INFO, L"User selected OK\n");
    return true;
}

// The first image, in table order, that lists the id in the reply; -1 when none does. The
// reply is restored before each check, as the check cuts it.
int32_t FindMatchingImage(Log* log, GateLink& io, const GateRequest& request) {
    uint8_t saved[kReplyBufferSize];
    std::memcpy(saved, io.Reply(), sizeof saved);
    for (size_t i = 0; i < request.imageCount; ++i) {
        std::memcpy(io.Reply(), saved, sizeof saved);
        const GateImage& image = request.images[i];
        if (FindCompatId(io.Reply(), kReplyBufferSize, image.data, image.size, log))
            return static_cast<int32_t>(i);
    }
    return -1;
}

// For a base without a linked scanner: whether the file is meant for the cordless scanner
// line (the last image with a compatible-product record decides). -1 when an image does not
// parse.
int32_t ListsScannerLine(const GateRequest& request) {
    int32_t listed = 0;
    for (size_t i = 0; i < request.imageCount; ++i) {
        const GateImage& image = request.images[i];
        if (!image.data) return -1;
        CGen6MocfParser parser(image.data, image.size);
        if (!parser.Parse()) return -1;
        const TlvRecord* record = nullptr;
        if (!parser.FindRecord(MOCF_REC_COMPAT_PRODUCTS, &record, nullptr)) continue;
        CMocfCompatProdParser list(record, image.size - static_cast<size_t>(record->Bytes() - image.data));
        listed = list.IsCompatIdInList(kCordlessScannerLine) ? 1 : 0;
    }
    return listed;
}

void CloseLinkDefault(CFlashContext* ctx, bool hid) {
    if (hid) {
        ctx->m_usb.CloseUSBPort();
        return;
    }
    ctx->m_serial.CloseWithHostLine(ctx->m_hostSerialSettings.dcb, ctx->m_closeDelay, &ctx->m_cancelIo,
                                    ctx->m_log);
}

GateOutcome Refuse(GateOutcome out, int32_t result) {
    out.result = result;
    return out;
}

// The host's cancel: nothing more is asked or shown (a judgement over recorded replies has no
// host to cancel it).
bool Cancelled(const CFlashContext* ctx) {
    return ctx && CancelRequested(ctx);
}

// The link setting for a base with linked scanners, and the end of the gate.
GateOutcome FinishWithLinkSetting(CFlashContext* ctx, GateLink& io, bool hid, GateOutcome out) {
    if (!out.bScannerLinked) return out;
    if (Cancelled(ctx)) return Refuse(out, CUR_CANCELLED);
    if (!io.Send(kLinkSetting)) {
        LogEvent(ctx, hid ? L"Error in Setting :*:BT_ACM1" : L"Error in setting :*:BT_ACM1");
        return Refuse(out, CUR_FAILURE);
    }
    if (io.Read() == 0 || !io.Acked()) {
        LogEvent(ctx, L"Error in reading response for setting :*:BT_ACM1");
        return Refuse(out, CUR_FAILURE);
    }
    LogEvent(ctx, L"Set :*:BT_ACM1");
    io.Drain();
    return out;
}

} // namespace

namespace {

// The gate's steps. With replay, over recorded replies: no link, no notice, no log line (say is
// then null).
GateOutcome RunGate(CFlashContext* ctx, const GateRequest& request, const GateReplies* replay) {
    GateOutcome out;
    out.bScannerLinked = request.isCordlessBase && request.nScannersLinked >= 1;
    if (!ctx && !replay) return Refuse(out, CUR_FAILURE);
    if (!request.images || request.imageCount == 0) return Refuse(out, CUR_FAILURE);
    const bool hid = request.link == IDENTIFY_LINK_HID;
    GateLink io(ctx, hid, replay);
    CFlashContext* const say = replay ? nullptr : ctx;
    Log* const log = say ? say->m_log : nullptr;

    if (Cancelled(ctx)) return Refuse(out, CUR_CANCELLED);
    if (!io.Send(kCompidQuery)) {
        LogEvent(say, L"Error in writing COMPID? command");
        return Refuse(out, CUR_FAILURE);
    }
    if (io.Read() == 0) {
        LogEvent(say, L"Error in reading response for COMPID? command");
        return Refuse(out, CUR_FAILURE);
    }
    if (!io.Acked()) {
        // Such a device is flashed without any compatibility or alignment check.
        LogEvent(say, hid ? L"No ACK for COMPID command\n" : L"No ACK for COMPID querying command\n");
        return FinishWithLinkSetting(say, io, hid, out);
    }
    out.bDeviceAcked = true;

    if (request.wholeFileSize % 4 != 0) {
        LogEvent(say, L"Given Firmware File is Not Aligned");
        return Refuse(out, CUR_NOT_SUPPORTED);
    }

    LogPrintf(say, LOG_INFO, L"Checking compatability for device\n");
    const int32_t deviceImage = FindMatchingImage(log, io, request);
    if (deviceImage >= 0) {
        out.nCompatMatch = 10;
        out.bDeviceMatched = true;
        out.nSelectedImage = deviceImage;
        if (Cancelled(ctx)) return Refuse(out, CUR_CANCELLED);
        if (!ConfirmNotice(say)) return Refuse(out, CUR_USER_CANCELLED);
    }

    if (Cancelled(ctx)) return Refuse(out, CUR_CANCELLED);
    if (!io.Send(kScannerQuery)) {
        LogEvent(say, L"Error in writing :*:COMPID? command");
        return Refuse(out, CUR_FAILURE);
    }
    io.Read(); // an empty reply is simply not acknowledged
    const bool bScannerAnswered = io.Acked();

    if (request.isCordlessBase && !out.bScannerLinked) {
        const int32_t listed = ListsScannerLine(request);
        if (listed < 0) {
            LogEvent(say, L"Invalid file!");
            return Refuse(out, CUR_FILE_ERROR);
        }
        if (listed) {
            LogEvent(say, L"Upgrading ROZEZO Wireless Scanner which is not Linked to Base");
            LogEvent(say, L"Returning CUR_NO_DEVICE_FOUND");
            return Refuse(out, CUR_NO_DEVICE_FOUND);
        }
    }

    if (io.Acked()) {
        LogPrintf(say, LOG_INFO, L"Checking compatability for RF Scanner\n");
        const int32_t scannerImage = FindMatchingImage(log, io, request);
        if (scannerImage >= 0) {
            out.nCompatMatch = 20;
            out.bScannerMatched = true;
            out.nSelectedImage = scannerImage;
            // A multi-image file shows the notice once, for the device's match only.
            if (Cancelled(ctx)) return Refuse(out, CUR_CANCELLED);
            if (!request.multiImage && !ConfirmNotice(say)) return Refuse(out, CUR_USER_CANCELLED);
        }
    }

    if (!out.bDeviceMatched && !out.bScannerMatched) {
        if (replay) {
            // nothing to close
        } else if (request.closeLink) {
            request.closeLink(ctx);
        } else {
            CloseLinkDefault(ctx, hid);
        }
        out.bLinkClosed = true;
        LogEvent(say, L"Given Firmware File is Incompatible with Product");
        return Refuse(out, CUR_NOT_SUPPORTED);
    }
    if (bScannerAnswered && !out.bScannerLinked) {
        // Only a base relays to a linked scanner: the identification that found none was
        // misread or cut short, and the flash would end before the scanners are back.
        LogEvent(say, L"A linked scanner answered although identification found none");
        return Refuse(out, CUR_FAILURE);
    }
    io.Drain();
    return FinishWithLinkSetting(say, io, hid, out);
}

} // namespace

GateOutcome RunCompatibilityGate(CFlashContext* ctx, const GateRequest& request) {
    if (!ctx) return RunGate(ctx, request, nullptr);
    // Every reply wait and write of the gate ends within a slice of the host's cancel, and a
    // cancel seen by the end of the gate ends the flash before the transfer, whatever step it
    // cut short (a read it ended is no answer of the device).
    SerialCancelScope serialScope(ctx->m_serial, &ctx->m_cancelIo);
    UsbCancelScope usbScope(ctx->m_usb, &ctx->m_cancelIo);
    GateOutcome out = RunGate(ctx, request, nullptr);
    if (Cancelled(ctx)) {
        LogEvent(ctx, L"Upgrade has been cancelled by the user");
        return Refuse(out, CUR_CANCELLED);
    }
    return out;
}

GateOutcome JudgeCompatibility(const GateRequest& request, const GateReplies& replies) {
    return RunGate(nullptr, request, &replies);
}

int32_t GateImageToSend(const GateRequest& request, const GateOutcome& outcome) {
    if (outcome.result != -1) return -1;
    if (!request.multiImage) return 0;
    if (outcome.nSelectedImage < 0 || static_cast<size_t>(outcome.nSelectedImage) >= request.imageCount)
        return -1;
    return outcome.nSelectedImage;
}

int32_t ReplyCompatId(const uint8_t* reply, size_t capacity) {
    // The id stands after the echoed command name and before the reply's last two characters.
    if (!reply) return 0;
    const size_t length = strnlen(reinterpret_cast<const char*>(reply), capacity);
    if (length < 7) return 0;
    const size_t end = length == 7 ? 7 : length - 2;
    return LeadingDecimal(reinterpret_cast<const char*>(reply) + 6, end - 6);
}

bool ImageListsCompatId(const uint8_t* image, size_t imageSize, uint32_t id) {
    if (!image) return false;
    CGen6MocfParser parser(image, imageSize);
    if (!parser.Parse()) return false;
    const TlvRecord* record = nullptr;
    if (!parser.FindRecord(MOCF_REC_COMPAT_PRODUCTS, &record, nullptr)) return false;
    CMocfCompatProdParser list(record, imageSize - static_cast<size_t>(record->Bytes() - image));
    const uint32_t count = list.GetIdCount();
    for (uint32_t i = 0; i < count; ++i)
        if (list.GetId(i) == id) return true;
    return false;
}

int32_t ImagesListScannerLine(const GateImage* images, size_t count) {
    GateRequest request{};
    request.images = images;
    request.imageCount = count;
    return ListsScannerLine(request);
}

CompatIds QueryCompatIds(CFlashContext* ctx, int32_t link, bool scannerLinked, GateReplies* record) {
    CompatIds ids;
    if (!ctx) return ids;
    const bool hid = link == IDENTIFY_LINK_HID;
    GateLink io(ctx, hid);
    if (!io.Send(kCompidQuery)) {
        LogEvent(ctx, L"Error in writing COMPID? command");
        return ids;
    }
    const uint32_t deviceCount = io.Read();
    if (record) {
        std::memcpy(record->device, io.Reply(), kReplyBufferSize);
        record->deviceCount = deviceCount;
    }
    if (deviceCount == 0) {
        LogEvent(ctx, L"Error in reading response for COMPID? command");
        return ids;
    }
    if (io.Acked()) {
        ids.deviceId = ReplyCompatId(io.Reply(), kReplyBufferSize);
        LogPrintf(ctx, LOG_INFO, L"Device reported Compatible Id is: %d\n", ids.deviceId);
    } else {
        LogEvent(ctx, hid ? L"No ACK for COMPID command\n" : L"No ACK for COMPID querying command\n");
    }
    io.Drain();
    if (!scannerLinked) return ids;
    if (!io.Send(kScannerQuery)) {
        LogEvent(ctx, L"Error in writing :*:COMPID? command");
        return ids;
    }
    const uint32_t scannerCount = io.Read();
    if (record) {
        std::memcpy(record->scanner, io.Reply(), kReplyBufferSize);
        record->scannerCount = scannerCount;
    }
    if (scannerCount != 0 && io.Acked()) {
        ids.scannerId = ReplyCompatId(io.Reply(), kReplyBufferSize);
        LogPrintf(ctx, LOG_INFO, L"RF Scanner reported Compatible Id is: %d\n", ids.scannerId);
    }
    io.Drain();
    return ids;
}

bool FindCompatId(uint8_t* reply, size_t replyCapacity, const uint8_t* image, size_t imageSize, Log* log) {
    const int32_t id = ReplyCompatId(reply, replyCapacity);
    if (reply) {
        const size_t length = strnlen(reinterpret_cast<const char*>(reply), replyCapacity);
        if (length >= 7) reply[length - 2] = 0; // the check cuts the reply, as callers expect
    }
    if (log) log->Printf(LOG_INFO, L"Device reported Compatible Id is: %d\n", id);
    if (!image) return false;
    if (ImageListsCompatId(image, imageSize, static_cast<uint32_t>(id))) {
        if (log) log->Printf(LOG_INFO, L"Found reported Compat Id in the given firmware file\n");
        return true;
    }
    // A file that does not parse says nothing more, as before.
    CGen6MocfParser parser(image, imageSize);
    const TlvRecord* record = nullptr;
    if (!parser.Parse() || !parser.FindRecord(MOCF_REC_COMPAT_PRODUCTS, &record, nullptr)) return false;
    if (log) log->Printf(LOG_INFO, L"Did not Found reported Compat Id in the given firmware file\n");
    return false;
}
