// The VELTRAN transmitter: XMODEM-CRC blocks behind a start command and an announced header,
// with large blocks for some models, a recovery byte after a failed block, and a storage wait.
#include "transfer/veltran.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "link/channel.h"
#include "link/protocol.h"

namespace {

constexpr uint8_t kHeaderAnnouncement = 0x00; // HEADER_BLOCK_128_BYTE
using protocol::kCr;
using protocol::kEot;
using protocol::kEsc;
using protocol::kSoh;
using protocol::kStx;
using protocol::kSyn;

constexpr uint8_t kRecoveryByte = 0x03; // RECOVERY_HEADER_BLOCK_BYTE
constexpr uint8_t kLargeBlockType = 0x0C;
constexpr uint8_t kReady = 'C';

constexpr uint8_t kStartCommand[] = {kSyn, 'N', ',', 'N', 'E', 'W', 'A', 'P', 'P', kCr};

constexpr uint32_t kNotAcceptedPauseMs = 4000;
constexpr uint32_t kRecoveryPauseMs = 10;
// The end of a session the host has cancelled: the rest of a short block cut in the middle
// (1029 bytes take 90 ms at 115200 baud), the two ESC and the gap between them, each bounded,
// so the whole end costs at most a quarter of a second even when the device takes nothing.
constexpr uint32_t kCancelBlockRestMs = 150;
constexpr uint32_t kCancelEscMs = 30;
constexpr uint32_t kCancelEscGapMs = 50;

// Models whose loader takes 128 KiB blocks.
constexpr const char* kLargeBlockModels[] = {"5207-RB", "5207-TK", "4418W",      "2651W",      "3092aKM",
                                             "3092aPN", "5207-VD", "QDX-M04-TK", "QDX-M04-VD", "QDX-M04-RB"};

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutCrc(uint8_t* p, uint16_t crc) {
    p[0] = static_cast<uint8_t>(crc >> 8);
    p[1] = static_cast<uint8_t>(crc);
}

struct Transfer {
    VeltranParams* params;
    Channel& channel;
    TransferSink& sink;
    const volatile int32_t* cancel;
    const uint8_t* image;
    uint32_t length;
    uint8_t* tx;
    uint8_t* rx;
    bool waitForStorage;

    uint32_t writeBufferLength = kVeltranBlock1K;
    uint8_t largeType = kStx;
    bool sendAhead = false;
    bool only128 = false;
    bool xmodemOnly = false;

    int64_t bytesToSend = 0; // BytesRemainingToBeSent
    int64_t bytesToAck = 0;  // BytesRemainingToBeACKed
    uint32_t blockToSend = 1;
    uint32_t blockToAck = 1;
    uint64_t sendOffset = 0;
    uint64_t ackOffset = 0;
    uint32_t retries = 0;
    uint32_t blockSize = 0; // payload size of the block built last
    bool receiverTerminated = false;
    bool stop = false;
    bool cancelled = false;
    // An answer may still be on its way for something sent earlier (a wait ended without one,
    // or a recovery exchange ran): the line is drained before the next answer counts.
    bool unsettled = false;
    // The device is in its download mode: from the start command until the EOT is acknowledged,
    // the device ends the session, or the session is ended with ESC.
    bool inDownload = false;
    // A block write the host's cancel cut short: its length and the bytes that went out.
    uint32_t cutLength = 0;
    uint32_t cutSent = 0;
    TransferOutcome result = TransferOutcome::Success;

    TransferOutcome Run();

    bool WaitForReceiver();
    void SendHeader();
    // Returns false when the transfer must end at once with result (a failed block write).
    bool SendBlock();
    // Handles one answer to a block; returns true when the last block has been acknowledged.
    bool HandleAnswer(AckStatus status);
    void Recover(AckStatus status);
    void Abort();
    // Ends a session the host's cancel cut short, so the device leaves its download mode.
    void EndOnCancel();
    TransferOutcome Finish();
    TransferOutcome StorageWait();

    bool Write(const uint8_t* bytes, uint32_t n) { return channel.Write(bytes, n); }
    bool WriteByte(uint8_t b) { return Write(&b, 1); }
    AckStatus Ack() { return WaitForAck(*params, channel, sink, params->dwAckTimeoutSec); }
    // Drops what is still coming for earlier commands, so the next answer is the next command's.
    void Settle();
    // Records the host's cancel; true when the transfer must stop for it.
    bool CheckCancel();
    bool Pause(uint32_t ms) { return channel.SleepCancellable(ms); }
    bool CancelRequested() const { return CancelFlagSet(cancel); }
    uint32_t Tick() const { return channel.Clock().TickCount(); }
    uint32_t ElapsedSeconds(uint32_t startTick) const { return (Tick() - startTick) / 1000; }
    void Event(const wchar_t* message) { sink.Event(message); }
};

void Transfer::Settle() {
    channel.DrainQuiet(kVeltranQuietMs, params->dwAckTimeoutSec * 1000);
    unsettled = false;
}

bool Transfer::CheckCancel() {
    if (!CancelRequested()) return false;
    if (!cancelled) Event(L"We (transmitter) terminated VELTRAN while sending package and receive ack");
    cancelled = true;
    stop = true;
    result = TransferOutcome::Cancelled;
    return true;
}

bool Transfer::WaitForReceiver() {
    params->dwStartTick = Tick();
    while (ElapsedSeconds(params->dwStartTick) < params->dwReadyTimeoutSec) {
        if (CheckCancel()) return false;
        // Only a byte read now counts: a read that brings nothing leaves the buffer clear.
        const uint32_t readStart = Tick();
        if (!channel.ReadByte(params->dwReadTimeoutMs, rx, kVeltranReceiveBufferSize)) {
            if (CheckCancel()) return false;
            // A link that fails (the device has gone) answers at once: wait out the read's time
            // instead of spinning on it until the deadline.
            const uint32_t spent = Tick() - readStart;
            if (spent < params->dwReadTimeoutMs && !Pause(params->dwReadTimeoutMs - spent)) {
                CheckCancel();
                return false;
            }
        }
        if (rx[0] == kReady) return true;
        if (rx[0] == kEsc) {
            inDownload = false;
            channel.Flush();
            Event(L"Receive ASCIIESC, receiver terminated VELTRAN");
            break;
        }
    }
    return false;
}

void Transfer::SendHeader() {
    Event(L"Transmit Header");
    channel.PurgeInput();
    WriteByte(kHeaderAnnouncement);
    AckStatus status = Ack();
    if (CheckCancel()) return;
    if (status == AckStatus::Esc) {
        receiverTerminated = true;
        inDownload = false;
        result = TransferOutcome::Terminated;
        Event(L"Receiver terminated VELTRAN after send HEADER_BLOCK_128_BYTE");
        return;
    }
    if (status != AckStatus::Ack) {
        // A plain receiver: let its pending requests go by. A receiver that never falls silent
        // cannot keep us here longer than one acknowledgement wait.
        uint32_t start = Tick();
        while (channel.ReadByte(params->dwReadTimeoutMs, rx, kVeltranReceiveBufferSize) &&
               ElapsedSeconds(start) < params->dwAckTimeoutSec) {
        }
        if (CheckCancel()) return;
        Event(L"Do not receive ACK after send HEADER_BLOCK_128_BYTE");
        xmodemOnly = true;
        sendAhead = false;
        return;
    }
    Event(L"ACK Received for Transmit Header");
    uint8_t header[kVeltranHeaderSize];
    BuildVeltranHeader(header, VeltranPaddedSize(length, writeBufferLength, only128), length);
    Event(L"Sending the Header");
    channel.PurgeInput();
    Write(header, sizeof header);
    status = Ack();
    if (CheckCancel()) return;
    if (status == AckStatus::Esc) {
        receiverTerminated = true;
        inDownload = false;
        result = TransferOutcome::Terminated;
        Event(L"Receiver terminated VELTRAN after sending the Header");
    } else if (status != AckStatus::Ack) {
        channel.Flush();
        if (!Pause(kNotAcceptedPauseMs)) {
            CheckCancel();
            return;
        }
        result = TransferOutcome::HeaderNotAcked;
        Event(L"VELTRAN header not acknowledged by receiver");
        xmodemOnly = true;
        sendAhead = false;
    }
}

bool Transfer::SendBlock() {
    uint8_t type;
    if (bytesToSend <= static_cast<int64_t>(kVeltranSmallBlock)) {
        type = kSoh;
        blockSize = kVeltranSmallBlock;
        bytesToSend = kVeltranSmallBlock;
    } else if (only128) {
        type = kSoh;
        blockSize = kVeltranSmallBlock;
    } else {
        type = largeType;
        blockSize = writeBufferLength;
        if (bytesToSend < static_cast<int64_t>(writeBufferLength)) bytesToSend = writeBufferLength;
    }
    BuildVeltranBlock(tx, type, blockSize, blockToSend, image, length, sendOffset);
    // With every block sent so far answered, nothing on the line yet belongs to this one (a
    // repeated answer to the last block would be taken for its acknowledgement).
    if (blockToSend == blockToAck) channel.PurgeInput();
    uint32_t sent = 0;
    if (!channel.Write(tx, blockSize + kVeltranBlockOverhead, &sent)) {
        if (CancelRequested()) { // not a line fault
            cutLength = blockSize + kVeltranBlockOverhead;
            cutSent = sent;
            return false;
        }
        TransferEventF(sink, L"TransmitProcessor() - WRITE_TRANSMISSION_ERROR Send Block Number: %d",
                       static_cast<int>(blockToSend));
        return false;
    }
    return true;
}

void Transfer::Abort() {
    WriteByte(kEsc);
    channel.ReadByte(params->dwReadTimeoutMs, rx, kVeltranReceiveBufferSize);
    WriteByte(kEsc);
    inDownload = false;
}

void Transfer::EndOnCancel() {
    // A short block cut in the middle goes out whole first (a 1 KiB block is under 0.1 s on the
    // line), or the ESC would be taken for its rest. A 128 KiB block is not finished: that would
    // cost seconds, and the device's own time-out drops what it got of it.
    inDownload = false;
    // A device that has stopped taking bytes takes no ESC either: no time goes on writes the
    // line would only hold until their bounds.
    if (channel.WriteHeld()) return;
    if (cutLength != 0 && cutSent < cutLength && cutLength <= kVeltranBlock1K + kVeltranBlockOverhead &&
        !channel.WriteEnding(tx + cutSent, cutLength - cutSent, kCancelBlockRestMs))
        return; // the device takes nothing: there is no one to tell
    Event(L"Transfer cancelled by the host. Send ASCII_ESC to end this session");
    const uint8_t esc = kEsc;
    if (!channel.WriteEnding(&esc, 1, kCancelEscMs)) return;
    channel.Clock().Sleep(kCancelEscGapMs);
    channel.WriteEnding(&esc, 1, kCancelEscMs);
    channel.PurgeInput();
}

bool Transfer::HandleAnswer(AckStatus status) {
    if (status == AckStatus::Cancelled) {
        CheckCancel();
        return false;
    }
    switch (status) {
    case AckStatus::Ack: {
        TransferEventF(sink, L"ACK_RECEIVED for Block: %d", static_cast<int>(blockToSend));
        uint32_t acked = only128 ? kVeltranSmallBlock : writeBufferLength;
        // The image bytes of the block just acknowledged (with send-ahead it is not the one
        // built last).
        uint32_t ackedImageBytes =
            ackOffset < length ? static_cast<uint32_t>(std::min<uint64_t>(acked, length - ackOffset)) : 0;
        bytesToAck = std::max<int64_t>(bytesToAck - acked, 0);
        ++blockToAck;
        if (blockToSend <= blockToAck) {
            bytesToSend = std::max<int64_t>(bytesToSend - blockSize, 0);
            ++blockToSend;
            ackOffset += acked;
            sendOffset += blockSize;
        }
        retries = 0;
        result = TransferOutcome::Success;
        if (!sink.Progress(ackedImageBytes)) {
            Event(L"We (transmitter) terminated VELTRAN while sending package and receive ack");
            stop = true;
            cancelled = true;
            result = TransferOutcome::Cancelled;
            return false;
        }
        return bytesToAck == 0;
    }
    case AckStatus::Nak:
        ++retries;
        result = TransferOutcome::NakRetries;
        TransferEventF(sink, L"NAK_RECEIVED for Block: %d. Need resending Data Packet NumberOfRetries = %d",
                       static_cast<int>(blockToSend), static_cast<int>(retries));
        break;
    case AckStatus::Esc:
        result = TransferOutcome::Terminated;
        receiverTerminated = true;
        inDownload = false;
        stop = true;
        TransferEventF(sink,
                       L"TERMINATE_RECEIVED for Block: %d. Need resending Data Packet NumberOfRetries = %d",
                       static_cast<int>(blockToSend), static_cast<int>(retries));
        break;
    default: // nothing read, or the wait's time limit passed; the answer may still come
        unsettled = true;
        ++retries;
        TransferEventF(sink,
                       L"Veltran receiver is unresponsive for Block: %d. Need resending Data Packet "
                       L"NumberOfRetries = %d",
                       static_cast<int>(blockToSend), static_cast<int>(retries));
        result = TransferOutcome::Unresponsive;
        channel.Flush();
        break;
    }
    Recover(status);
    return false;
}

void Transfer::Recover(AckStatus status) {
    if (retries == 0) return; // a termination with no retry pending: the loop ends on its flags
    if (params->bStopSendAheadOnRetry) sendAhead = false;
    TransferEventF(sink,
                   L"Retry to send package again. BytesRemainingToBeSent = %d, BytesRemainingToBeACKed = %d, "
                   L"BlockNumToSend = %d, BlockNumToBeACKed = %d",
                   static_cast<int>(bytesToSend), static_cast<int>(bytesToAck), static_cast<int>(blockToSend),
                   static_cast<int>(blockToAck));
    blockToSend = blockToAck;
    bytesToSend = bytesToAck;
    sendOffset = ackOffset;

    const uint32_t maxRetries = params->MaximumNumberOfRetries;
    if (retries >= maxRetries) {
        Event(L"NumberOfRetries >= MaximumNumberOfRetries. Send ASCII_ESC to end this session");
        Abort();
        stop = true;
        return;
    }
    if (retries + 1 >= maxRetries && params->SwitchTo128BytePacketsOnRetry && !only128) {
        TransferEventF(sink, L"SwitchTo128BytePacketsOnRetry NumberOfRetries = %d ",
                       static_cast<int>(retries));
        only128 = true;
        if (retries > 1) --retries;
    }

    // Whatever answers the exchange, a late answer to the failed block or a second answer to the
    // recovery byte may follow it: the line is drained before the rewound block goes out.
    unsettled = true;
    for (uint32_t attempt = 1; attempt <= maxRetries; ++attempt) {
        if (xmodemOnly) {
            // A plain receiver asks again by itself: wait for its next answer.
            status = Ack();
            if (CheckCancel()) return;
            TransferEventF(sink, L"Retries to Wait for ACK times %d for XModemOnly",
                           static_cast<int>(attempt));
            if (status == AckStatus::Ack) {
                Event(L"Received ACK after Retransmission");
                Settle();
                return;
            }
            if (status == AckStatus::Nak) {
                Settle();
                return;
            }
            if (status == AckStatus::Esc) break;
        } else {
            channel.PurgeInput();
            WriteByte(kRecoveryByte);
            status = Ack();
            if (CheckCancel()) return;
            TransferEventF(
                sink, L"Retries to Wait for ACK status %d  times %d after Send RECOVERY_HEADER_BLOCK_BYTE 3",
                static_cast<int>(status), static_cast<int>(attempt));
            channel.Clock().Sleep(kRecoveryPauseMs);
            if (status == AckStatus::Ack) {
                Event(L"Received ACK after Retransmission");
                Settle();
                return;
            }
            if (status == AckStatus::Esc || status == AckStatus::Timeout) break;
        }
    }
    if (status == AckStatus::Nak) { // send the rewound block again
        Settle();
        return;
    }
    TransferEventF(sink, L"WaitStatus = %d after Retransmission and terminate the session",
                   static_cast<int>(status));
    Abort();
    stop = true;
}

TransferOutcome Transfer::Finish() {
    Event(L"Finish sending Last Packet");
    // Nothing that came before the EOT is its answer.
    if (unsettled) Settle();
    channel.PurgeInput();
    if (CheckCancel()) return result;
    WriteByte(kEot);
    Event(L"Send  the first ASCII_EOT");
    // The EOT is not sent again on silence: its answer is waited for to the time limit, so a
    // late ACK is not taken for a failure.
    AckStatus status = WaitForAck(*params, channel, sink, params->dwAckTimeoutSec, true);
    if (CheckCancel()) return result;
    if (status == AckStatus::Nak) {
        Event(L"NAK Received and Sending Second EOT");
        WriteByte(kEot);
        status = WaitForAck(*params, channel, sink, params->dwAckTimeoutSec, true);
        if (CheckCancel()) return result;
    } else {
        TransferEventF(sink, L"Did not receive NAK after sending the first ASCII EOT ACKWaitStatus %d",
                       static_cast<int>(status));
    }
    if (status != AckStatus::Ack) {
        result = TransferOutcome::Unresponsive;
        channel.Flush();
        return result;
    }
    inDownload = false;
    Event(L"ACK Received - after Sending Second EOT!");
    return result;
}

TransferOutcome Transfer::StorageWait() {
    AckStatus status = WaitForStorageStatus(*params, channel, sink);
    if (CheckCancel()) return result;
    if (status == AckStatus::Ack) {
        result = TransferOutcome::Success;
        sink.StorageStatus(FLASH_STORAGE_STORED);
        Event(L"WAIT_FOR_TEVRA7_STORAGE receive ACK after storage completion");
    } else if (status == AckStatus::Nak) {
        result = TransferOutcome::StorageNak;
        sink.StorageStatus(FLASH_STORAGE_REFUSED);
        channel.Flush();
        Event(L"WAIT_FOR_TEVRA7_STORAGE receive NAK after storage completion.");
    } else {
        result = TransferOutcome::Unresponsive;
        sink.StorageStatus(FLASH_STORAGE_SILENT);
        channel.Flush();
        Event(L"WAIT_FOR_TEVRA7_STORAGE is not responding after download completion");
    }
    return result;
}

TransferOutcome Transfer::Run() {
    // A cancel that came before the transfer: nothing goes out.
    if (CheckCancel()) return TransferOutcome::Cancelled;
    channel.PurgeInput();
    inDownload = true;
    channel.Write(kStartCommand, sizeof kStartCommand);

    if (!WaitForReceiver()) {
        if (cancelled) return TransferOutcome::Cancelled;
        Event(L"Veltran receiver is unresponsive");
        channel.Flush();
        if (!Pause(kNotAcceptedPauseMs) && CheckCancel()) return TransferOutcome::Cancelled;
        return TransferOutcome::NotReady;
    }
    Event(L"Receiver is Ready");

    SendHeader();
    if (cancelled) return TransferOutcome::Cancelled;

    bytesToSend = length;
    bytesToAck = length;
    blockToSend = 1;
    blockToAck = 1;
    sendOffset = 0;
    ackOffset = 0;
    retries = 0;
    Event(L"Sending Firmware Data");

    bool lastAcked = false;
    while (bytesToAck != 0 && !receiverTerminated && !stop) {
        if (unsettled) Settle();
        if (CheckCancel()) break;
        if (bytesToSend != 0 && !SendBlock())
            return CheckCancel() ? TransferOutcome::Cancelled : TransferOutcome::WriteError;
        if (blockToSend <= blockToAck && sendAhead && retries == 0 && bytesToSend != 0) {
            bytesToSend = std::max<int64_t>(bytesToSend - blockSize, 0);
            ++blockToSend;
            sendOffset += blockSize;
            continue;
        }
        if (HandleAnswer(Ack())) {
            lastAcked = true;
            break;
        }
    }

    if (cancelled) return TransferOutcome::Cancelled;
    if (lastAcked && Finish() != TransferOutcome::Success) return result;
    if (result != TransferOutcome::Success || !waitForStorage) return result;
    return StorageWait();
}

} // namespace

uint32_t VeltranWriteBufferLength(const char* appProductName, size_t capacity) {
    if (!appProductName) return kVeltranBlock1K;
    size_t n = strnlen(appProductName, capacity);
    for (const char* model : kLargeBlockModels)
        if (std::strlen(model) == n && std::memcmp(model, appProductName, n) == 0) return kVeltranLargeBlock;
    return kVeltranBlock1K;
}

uint32_t VeltranPaddedSize(uint32_t length, uint32_t writeBufferLength, bool only128) {
    const uint64_t l = length;
    uint64_t padded;
    if (only128 || writeBufferLength == 0) {
        padded = (l + 127) / 128 * 128;
    } else {
        uint64_t r = l % writeBufferLength;
        if (r == 0 || r == 128)
            padded = l;
        else if (r < 128)
            padded = (l / 128 + 1) * 128;
        else
            padded = l / 1024 * 1024 + writeBufferLength;
    }
    return static_cast<uint32_t>(padded); // the header field is 32 bits wide
}

void BuildVeltranHeader(uint8_t* out, uint32_t paddedSize, uint32_t length) {
    std::memset(out, 0, kVeltranHeaderSize);
    const struct {
        uint16_t tag;
        uint32_t value;
    } items[] = {{100, paddedSize}, {101, length}, {200, 0}, {300, 1}};
    uint8_t* p = out;
    for (const auto& item : items) {
        PutLe16(p, item.tag);
        PutLe16(p + 2, 4);
        PutLe32(p + 4, item.value);
        p += 8;
    }
    PutCrc(out + 128, Crc16(out, 128));
}

uint32_t BuildVeltranBlock(uint8_t* out, uint8_t type, uint32_t blockSize, uint32_t blockNumber,
                           const uint8_t* image, uint32_t length, uint64_t offset) {
    const uint8_t number = static_cast<uint8_t>(blockNumber);
    out[0] = type;
    out[1] = number;
    out[2] = static_cast<uint8_t>(~number);
    uint8_t* payload = out + 3;
    // Only bytes of the image are copied; the rest of the payload is zero.
    uint32_t carried = 0;
    if (image && offset < length)
        carried = static_cast<uint32_t>(std::min<uint64_t>(blockSize, length - offset));
    if (carried) std::memcpy(payload, image + offset, carried);
    std::memset(payload + carried, 0, blockSize - carried);
    PutCrc(payload + blockSize, Crc16(payload, blockSize));
    return carried;
}

TransferOutcome Transmit(VeltranParams& params, Channel& channel, TransferSink& sink,
                         const TransferJob& job) {
    // The name may fill its field without a terminator.
    const size_t nameLength = job.productName ? strnlen(job.productName, job.productNameCapacity) : 0;
    const std::string name(job.productName ? job.productName : "", nameLength);
    TransferEventF(sink, L"veltrantransitreceive app-p_name = %S", name.c_str());

    Transfer t{&params,    channel, sink,    job.cancel,        job.image,
               job.length, nullptr, nullptr, job.waitForStorage};
    t.writeBufferLength = VeltranWriteBufferLength(name.c_str(), nameLength);
    t.largeType = t.writeBufferLength == kVeltranLargeBlock ? kLargeBlockType : kStx;
    TransferEventF(sink, L"writeBufferLength Size: %d", static_cast<int>(t.writeBufferLength));

    t.sendAhead = params.bSendAhead != 0;
    t.only128 = params.b128BytePackets != 0;
    if (!job.image) return TransferOutcome::NoImage;

    // Both buffers in one allocation, zeroed; nothing is allocated per block.
    std::unique_ptr<uint8_t[]> buffers(new (std::nothrow)
                                           uint8_t[kVeltranTransmitBufferSize + kVeltranReceiveBufferSize]());
    if (!buffers) {
        t.Event(L"TransmitProcessor() - no memory for the transfer buffers");
        return TransferOutcome::Unresponsive;
    }
    t.tx = buffers.get();
    t.rx = buffers.get() + kVeltranTransmitBufferSize;

    // Every wait and write of the transfer ends within a slice of the host's cancel.
    ChannelCancelScope cancelScope(channel, job.cancel);
    const TransferOutcome result = t.Run();
    if (result == TransferOutcome::Cancelled && t.inDownload) t.EndOnCancel();
    return result;
}
