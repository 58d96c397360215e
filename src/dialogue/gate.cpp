#include "dialogue/gate.h"

#include <cstring>

#include "dialogue/decimal.h"
#include "dialogue/identify.h"
#include "link/channel.h"
#include "link/protocol.h"
#include "link/qorb.h"
#include "log/log.h"
#include "mocf_shared/Gen6ObjectParser.h"
#include "mocf_shared/MocfParser.h"
#include "platform/host_ui.h"
#include "plovant03/plovant03.h"

namespace {

using protocol::kAck;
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

// How the gate words two of its log lines on a channel whose replies come whole in reports (HID)
// or as a byte stream (serial): they have always read apart.
struct GateWording {
    const wchar_t* noAck;
    const wchar_t* linkSettingFailed;
};
constexpr GateWording kStreamWording = {L"No ACK for COMPID querying command\n",
                                        L"Error in setting :*:BT_ACM1"};
constexpr GateWording kReportWording = {L"No ACK for COMPID command\n", L"Error in Setting :*:BT_ACM1"};

// The command exchange of the gate: one command out, one reply in.
// With recorded replies it talks to no channel: each command is answered with the reply
// recorded for it (the link setting with an acknowledgement), so that the gate's own steps
// decide over what identification was told.
class GateLink {
  public:
    GateLink(Channel& channel, const DialogueEnv& env) : m_channel(&channel), m_env(&env) { Clear(); }
    explicit GateLink(const GateReplies& replay) : m_replay(&replay) { Clear(); }

    const GateWording& Wording() const {
        return m_channel && m_channel->Policy().reportFramed ? kReportWording : kStreamWording;
    }

    // Sends SYN 'M' CR and the text; true when the whole command went out.
    bool Send(const char* text) {
        Clear();
        if (m_replay) {
            m_sent = text;
            return true;
        }
        return m_channel->SendCommand(text);
    }

    // Reads one reply into the cleared reply buffer; the count read.
    uint32_t Read() {
        std::memset(m_reply, 0, sizeof m_reply);
        if (m_replay) return Replay();
        const uint32_t count = m_channel->ReadReply(m_reply, kReplyBufferSize, m_env->responseTimeoutMs);
        // The reply is the count bytes read; what follows them is not text.
        if (count < kReplyBufferSize) std::memset(m_reply + count, 0, kReplyBufferSize - count);
        return count;
    }

    bool Acked() const { return std::memchr(m_reply, kAck, TextLength()) != nullptr; }

    // What the device still sends after an exchange, where the channel leaves it pending.
    void Drain() {
        if (m_replay || !m_channel->Policy().drainAfterExchange) return;
        m_channel->DrainPending(m_env->responseTimeoutMs);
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

    void Clear() { std::memset(m_reply, 0, sizeof m_reply); }
    size_t TextLength() const { return strnlen(reinterpret_cast<const char*>(m_reply), kReplyBufferSize); }

    Channel* m_channel = nullptr;
    const DialogueEnv* m_env = nullptr;
    const GateReplies* m_replay = nullptr;
    const char* m_sent = "";
    uint8_t m_reply[kReplyBufferSize];
};

// The notice box; false when the user cancelled. Where no box can be shown the notice goes to
// the log and counts as accepted. Over recorded replies (asked false) nothing is shown and the
// answer is OK.
bool ConfirmNotice(bool asked, plat::HostUi* ui, Log* log) {
    if (!asked) return true;
    int answer =
        ui ? ui->MessageBox(kNoticeText, L"Warning", plat::kMbOkCancel | plat::kMbIconExclamation) : 0;
    if (answer == 0) {
        if (log) log->Printf(LOG_ALWAYS, L"%s", kNoticeText);
        answer = plat::kIdOk;
    }
    if (answer == plat::kIdCancel) {
        if (log) log->Printf(LOG_INFO, L"User selected Cancel\n");
        return false;
    }
    if (log) log->Printf(LOG_INFO, L"User selected OK\n");
    return true;
}

// The first image, in table order, that lists the id in the reply; -1 when none does. The
// reply is restored before each check, as the check cuts it.
int32_t FindMatchingImage(Log* log, GateLink& io, const GateInput& input) {
    uint8_t saved[kReplyBufferSize];
    std::memcpy(saved, io.Reply(), sizeof saved);
    for (size_t i = 0; i < input.imageCount; ++i) {
        std::memcpy(io.Reply(), saved, sizeof saved);
        const GateImage& image = input.images[i];
        if (FindCompatId(io.Reply(), kReplyBufferSize, image.data, image.size, log))
            return static_cast<int32_t>(i);
    }
    return -1;
}

// For a base without a linked scanner: whether the file is meant for the cordless scanner
// line (the last image with a compatible-product record decides). -1 when an image does not
// parse.
int32_t ListsScannerLine(const GateInput& input) {
    int32_t listed = 0;
    for (size_t i = 0; i < input.imageCount; ++i) {
        const GateImage& image = input.images[i];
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

GateResult Refuse(GateResult out, GateVerdict verdict) {
    out.verdict = verdict;
    return out;
}

// What the gate's steps run with: the exchange, where its lines go (nothing over recorded
// replies), the host's cancel and how the link is closed.
struct GateRun {
    GateLink& io;
    Log* log;
    const volatile int32_t* cancel;
    bool live; // talking to a device (false: over recorded replies)
    plat::HostUi* ui;
    std::function<void()> closeLink;

    // The host's cancel: nothing more is asked or shown.
    bool Cancelled() const { return CancelFlagSet(cancel); }
    void Event(const wchar_t* message) const { LogEvent(log, message); }
    void Info(const wchar_t* message) const {
        if (log) log->Printf(LOG_INFO, message);
    }
};

// The link setting for a base with linked scanners, and the end of the gate.
GateResult FinishWithLinkSetting(GateRun& run, GateResult out) {
    if (!out.bScannerLinked) return out;
    if (run.Cancelled()) return Refuse(out, GateVerdict::Cancelled);
    if (!run.io.Send(kLinkSetting)) {
        run.Event(run.io.Wording().linkSettingFailed);
        return Refuse(out, GateVerdict::Failed);
    }
    if (run.io.Read() == 0 || !run.io.Acked()) {
        run.Event(L"Error in reading response for setting :*:BT_ACM1");
        return Refuse(out, GateVerdict::Failed);
    }
    run.Event(L"Set :*:BT_ACM1");
    run.io.Drain();
    return out;
}

// The gate's steps.
GateResult RunGate(GateRun& run, const GateInput& request) {
    GateResult out;
    out.bScannerLinked = request.isCordlessBase && request.nScannersLinked >= 1;
    if (!request.images || request.imageCount == 0) return Refuse(out, GateVerdict::Failed);
    GateLink& io = run.io;

    if (run.Cancelled()) return Refuse(out, GateVerdict::Cancelled);
    if (!io.Send(kCompidQuery)) {
        run.Event(L"Error in writing COMPID? command");
        return Refuse(out, GateVerdict::Failed);
    }
    if (io.Read() == 0) {
        run.Event(L"Error in reading response for COMPID? command");
        return Refuse(out, GateVerdict::Failed);
    }
    if (!io.Acked()) {
        // Such a device is flashed without any compatibility or alignment check.
        run.Event(io.Wording().noAck);
        return FinishWithLinkSetting(run, out);
    }
    out.bDeviceAcked = true;

    if (request.wholeFileSize % 4 != 0) {
        run.Event(L"Given Firmware File is Not Aligned");
        return Refuse(out, GateVerdict::NotAligned);
    }

    run.Info(L"Checking compatability for device\n");
    const int32_t deviceImage = FindMatchingImage(run.log, io, request);
    if (deviceImage >= 0) {
        out.nCompatMatch = 10;
        out.bDeviceMatched = true;
        out.nSelectedImage = deviceImage;
        if (run.Cancelled()) return Refuse(out, GateVerdict::Cancelled);
        if (!ConfirmNotice(run.live, run.ui, run.log)) return Refuse(out, GateVerdict::Declined);
    }

    if (run.Cancelled()) return Refuse(out, GateVerdict::Cancelled);
    if (!io.Send(kScannerQuery)) {
        run.Event(L"Error in writing :*:COMPID? command");
        return Refuse(out, GateVerdict::Failed);
    }
    io.Read(); // an empty reply is simply not acknowledged
    const bool bScannerAnswered = io.Acked();

    if (request.isCordlessBase && !out.bScannerLinked) {
        const int32_t listed = ListsScannerLine(request);
        if (listed < 0) {
            run.Event(L"Invalid file!");
            return Refuse(out, GateVerdict::InvalidFile);
        }
        if (listed) {
            run.Event(L"Upgrading ROZEZO Wireless Scanner which is not Linked to Base");
            run.Event(L"Returning CUR_NO_DEVICE_FOUND");
            return Refuse(out, GateVerdict::ScannerNotLinked);
        }
    }

    if (io.Acked()) {
        run.Info(L"Checking compatability for RF Scanner\n");
        const int32_t scannerImage = FindMatchingImage(run.log, io, request);
        if (scannerImage >= 0) {
            out.nCompatMatch = 20;
            out.bScannerMatched = true;
            out.nSelectedImage = scannerImage;
            // A multi-image file shows the notice once, for the device's match only.
            if (run.Cancelled()) return Refuse(out, GateVerdict::Cancelled);
            if (!request.multiImage && !ConfirmNotice(run.live, run.ui, run.log))
                return Refuse(out, GateVerdict::Declined);
        }
    }

    if (!out.bDeviceMatched && !out.bScannerMatched) {
        if (run.closeLink) run.closeLink();
        out.bLinkClosed = true;
        run.Event(L"Given Firmware File is Incompatible with Product");
        return Refuse(out, GateVerdict::Incompatible);
    }
    if (bScannerAnswered && !out.bScannerLinked) {
        // Only a base relays to a linked scanner: the identification that found none was
        // misread or cut short, and the flash would end before the scanners are back.
        run.Event(L"A linked scanner answered although identification found none");
        return Refuse(out, GateVerdict::Failed);
    }
    io.Drain();
    return FinishWithLinkSetting(run, out);
}

// The gate on a device: every reply wait and write of the gate ends within a slice of the
// host's cancel, and a cancel seen by the end of the gate ends the flash before the transfer,
// whatever step it cut short (a read it ended is no answer of the device).
} // namespace

GateResult RunCompatibilityGate(Channel& channel, const DialogueEnv& env, const GateInput& input,
                                const std::function<void()>& closeLink) {
    ChannelCancelScope scope(channel, env.cancel);
    GateLink io(channel, env);
    GateRun run{io, env.log, env.cancel, true, env.ui, closeLink};
    GateResult out = RunGate(run, input);
    if (CancelFlagSet(env.cancel)) {
        LogEvent(env.log, L"Upgrade has been cancelled by the user");
        return Refuse(out, GateVerdict::Cancelled);
    }
    return out;
}

int32_t GateResultCode(GateVerdict verdict) {
    switch (verdict) {
    case GateVerdict::Passed:
        return CUR_SUCCESS;
    case GateVerdict::Cancelled:
        return CUR_CANCELLED;
    case GateVerdict::Declined:
        return CUR_USER_CANCELLED;
    case GateVerdict::Failed:
        return CUR_FAILURE;
    case GateVerdict::NotAligned:
    case GateVerdict::Incompatible:
        return CUR_NOT_SUPPORTED;
    case GateVerdict::InvalidFile:
        return CUR_FILE_ERROR;
    case GateVerdict::ScannerNotLinked:
        return CUR_NO_DEVICE_FOUND;
    }
    return CUR_FAILURE;
}

GateResult JudgeCompatibility(const GateInput& input, const GateReplies& replies) {
    GateLink io(replies);
    GateRun run{io, nullptr, nullptr, false, nullptr, nullptr};
    return RunGate(run, input);
}

int32_t GateImageToSend(const GateInput& input, const GateResult& result) {
    if (result.verdict != GateVerdict::Passed) return -1;
    if (!input.multiImage) return 0;
    if (result.nSelectedImage < 0 || static_cast<size_t>(result.nSelectedImage) >= input.imageCount)
        return -1;
    return result.nSelectedImage;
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
    GateInput request{};
    request.images = images;
    request.imageCount = count;
    return ListsScannerLine(request);
}

CompatIds QueryCompatIds(Channel& channel, const DialogueEnv& env, bool scannerLinked, GateReplies* record) {
    CompatIds ids;
    GateLink io(channel, env);
    Log* const log = env.log;
    if (!io.Send(kCompidQuery)) {
        LogEvent(log, L"Error in writing COMPID? command");
        return ids;
    }
    const uint32_t deviceCount = io.Read();
    if (record) {
        std::memcpy(record->device, io.Reply(), kReplyBufferSize);
        record->deviceCount = deviceCount;
    }
    if (deviceCount == 0) {
        LogEvent(log, L"Error in reading response for COMPID? command");
        return ids;
    }
    if (io.Acked()) {
        ids.deviceId = ReplyCompatId(io.Reply(), kReplyBufferSize);
        if (log) log->Printf(LOG_INFO, L"Device reported Compatible Id is: %d\n", ids.deviceId);
    } else {
        LogEvent(log, io.Wording().noAck);
    }
    io.Drain();
    if (!scannerLinked) return ids;
    if (!io.Send(kScannerQuery)) {
        LogEvent(log, L"Error in writing :*:COMPID? command");
        return ids;
    }
    const uint32_t scannerCount = io.Read();
    if (record) {
        std::memcpy(record->scanner, io.Reply(), kReplyBufferSize);
        record->scannerCount = scannerCount;
    }
    if (scannerCount != 0 && io.Acked()) {
        ids.scannerId = ReplyCompatId(io.Reply(), kReplyBufferSize);
        if (log) log->Printf(LOG_INFO, L"RF Scanner reported Compatible Id is: %d\n", ids.scannerId);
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
