// Following a serial device through its reboot: the port monitor that sees it go away and the
// loop that reopens the port until it answers again.
#include <cstring>

#include "api/context.h"
#include "dialogue/identify.h"
#include "dialogue/qorb.h"
#include "flash/reboot.h"

namespace {

constexpr uint32_t kRebootDeadlineMs = 300000;
constexpr uint32_t kPauseOpenMs = 500;
constexpr uint32_t kPauseClosedMs = 5000;
constexpr uint32_t kBtAcm1RetryPauseMs = 3000;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kDc1 = 0x11;

constexpr uint8_t kProbe[] = {0x16, 'M', 0x0D, 'C', 'O', 'M', 'P', 'I', 'D', '?', '.'};
constexpr uint8_t kHandshake[] = {kAck, kDc1};
constexpr uint8_t kBtAcm1[] = {0x16, 'M', 0x0D, ':', '*', ':', 'B', 'T', '_', 'A', 'C', 'M', '1', '.'};
constexpr uint8_t kReset[] = {0x16, 'M', 0x0D, 'R', 'E', 'S', 'E', 'T', '_', '.'};

bool TickReached(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) >= 0;
}

// A reply is text up to its first zero byte or the end of the buffer.
size_t ReplyTextLength(const uint8_t* reply) {
    const void* zero = std::memchr(reply, 0, kReplyBufferSize);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - reply) : kReplyBufferSize;
}

bool ReplyHolds(const uint8_t* reply, const char* text) {
    const size_t length = ReplyTextLength(reply);
    const size_t n = std::strlen(text);
    for (size_t i = 0; i + n <= length; ++i)
        if (std::memcmp(reply + i, text, n) == 0) return true;
    return false;
}

bool ReplyHoldsAck(const uint8_t* reply) {
    return std::memchr(reply, kAck, ReplyTextLength(reply)) != nullptr;
}

void ClearBuffers(uint8_t* reply, uint8_t* send) {
    std::memset(reply, 0, kReplyBufferSize);
    std::memset(send, 0, kReplyBufferSize);
}

void RestoreHostLine(CFlashContext* ctx) {
    ctx->m_serial.ChangeDcbSettings(ctx->m_hostSerialSettings.dcb, ctx->m_log);
}

void PurgeWaitClose(CFlashContext* ctx) {
    ctx->m_serial.PurgePort();
    plat::Current().Sleep(ctx->m_closeDelay);
    ctx->m_serial.ClosePort();
}

void LogDevicePortName(CFlashContext* ctx) {
    LogEventF(ctx, L"Device Port Name is %s", ctx->m_devicePortName);
}

} // namespace

int32_t SerialPortMonitor(CFlashContext* ctx, int32_t* nRebootState, int32_t nCompatMatch,
                          bool bScannerLinked) {
    if (bScannerLinked && nCompatMatch != 10) {
        // The scanner behind the base takes the image; the base acknowledges on the open port.
        LogEvent(ctx, L"Waiting for ACK from Base for Scanner Firmware");
        return 0;
    }
    LogEvent(ctx, L"Starting the Serial Port Monitor");
    plat::Platform& os = plat::Current();
    if (ctx->m_interfaceType == FLASH_INTERFACE_RS232) {
        *nRebootState = 3;
    } else if (ctx->m_interfaceType == FLASH_INTERFACE_USB_SERIAL) {
        if (!os.SerialSetCommMask(ctx->m_serial.hPort, plat::kEvDsr)) {
            LogEvent(ctx, L"SetCommMask For EV_DSR Failed");
        } else {
            // A device that never drops DSR must not hold the flash beyond the reboot deadline.
            uint32_t events = 0;
            if (os.SerialWaitCommEvent(ctx->m_serial.hPort, &events, kRebootDeadlineMs))
                *nRebootState = 3;
            else
                LogPrintf(ctx, LOG_ALWAYS, L"WaitCommEvent Failed with %d error",
                          static_cast<int>(os.LastError()));
        }
    }
    ctx->m_serial.ClosePort();
    LogEvent(ctx, L"Serial Port Monitor End");
    return 0;
}

int32_t SerialRebootLoop(uint8_t* reply, int32_t* nRebootState, CFlashContext* ctx, uint8_t* send,
                         int32_t nCompatMatch, bool bScannerLinked, int32_t nScannersLinked) {
    plat::Platform& os = plat::Current();
    Serial& serial = ctx->m_serial;
    const uint32_t deadline = os.TickCount() + kRebootDeadlineMs;
    LogEventF(ctx, L"Entering Serial Reboot Loop with threshold as : %ds",
              static_cast<int>(kRebootDeadlineMs / 1000));

    bool bDone = false;
    bool bBtAcm1RetryUsed = false;
    bool bResetSent = false; // a base that took RESET_ talks at its own (the host's) line settings
    int32_t nLinkedNow = 0;
    uint8_t byteCell[kReplyBufferSize];

    for (;;) {
        if (bDone) break;
        if (CancelRequested(ctx)) {
            LogEvent(ctx, L"Upgrade has been cancelled by the user");
            RestoreHostLine(ctx);
            PurgeWaitClose(ctx);
            return CUR_CANCELLED;
        }

        bool bPause = false;
        if (*nRebootState == 0) {
            // The base acknowledges the scanner's image on the port still open from the transfer.
            // Bytes that keep coming are read until the deadline or a cancel at most.
            while (!TickReached(os.TickCount(), deadline) && !CancelRequested(ctx)) {
                byteCell[0] = 0;
                if (ReadResponse(byteCell, serial, ctx->m_log, 1, ctx->m_responseTimeout) == 0) break;
                if (byteCell[0] != kAck) continue;
                PurgeWaitClose(ctx);
                *nRebootState = 1;
                if (bScannerLinked) {
                    LogEvent(ctx, nCompatMatch == 20 ? L"Received ACK from Base for GEN6 SCANNER Firmware"
                                                     : L"Received ACK from Base for UNKNOWN Type");
                }
            }
            if (*nRebootState == 0) bPause = true;
        }

        if (!bPause && !WaitForPortName(ctx)) bPause = true;

        if (!bPause) {
            serial.OpenPort(ctx->m_devicePortName, ctx->m_flashSerialSettings, ctx->m_log);
            LogEventF(ctx, L"Try to open port %s**********", ctx->m_devicePortName);
            if (!serial.bOpen) bPause = true;
        }

        if (!bPause) {
            serial.PurgePort();
            if (nCompatMatch == 10 || !bScannerLinked || *nRebootState == 4 || bResetSent)
                RestoreHostLine(ctx);

            if (!bScannerLinked) {
                ClearBuffers(reply, send);
                std::memcpy(send, kProbe, sizeof kProbe);
                if (!serial.WriteDirect(send, sizeof kProbe) || serial.dwBytesWritten == 0)
                    LogEvent(ctx, L"Error in sending COMPID for corded device");
                if (!serial.WriteDirect(kHandshake, sizeof kHandshake) ||
                    serial.dwBytesWritten < sizeof kHandshake)
                    LogEvent(ctx, L"Error in sending Serial Handshaking signal for corded device");
                const uint32_t n =
                    ReadResponse(reply, serial, ctx->m_log, kReplyBufferSize, ctx->m_responseTimeout);
                if (n > 0 && ReplyHolds(reply, "COMPID")) {
                    LogEvent(ctx, L"Corded Device is Ready to Communicate");
                    LogDevicePortName(ctx);
                    bDone = true;
                    break; // the port stays open; the flash procedure closes it
                }
            } else {
                nLinkedNow = 0;
                const int32_t isBase =
                    IdentifyDevice(ctx, IDENTIFY_LINK_SERIAL, &ctx->m_deviceKind, &nLinkedNow);
                if (isBase != 1 || nLinkedNow != nScannersLinked) {
                    if (*nRebootState >= 1 && *nRebootState <= 3) {
                        LogEvent(ctx, L"Wireless Scanner Disconnected.  Waiting for Reconnect");
                        *nRebootState = 3;
                    }
                } else if (*nRebootState == 1) {
                    LogEvent(ctx, L"Wireless Scanner Online.  Waiting for Disconnect");
                    *nRebootState = 2;
                } else if (*nRebootState == 3 && nCompatMatch == 10) {
                    bDone = true;
                    PurgeWaitClose(ctx);
                    LogEvent(ctx, L"Wireless Device Back Online. Reboot Loop Done");
                    LogDevicePortName(ctx);
                } else if (*nRebootState == 3 && nCompatMatch == 20) {
                    LogEvent(ctx, L"Wireless Scanner Back Online.");
                    *nRebootState = 4;
                    ClearBuffers(reply, send);
                    std::memcpy(send, kBtAcm1, sizeof kBtAcm1);
                    if (serial.WritePort(send, sizeof kBtAcm1) != sizeof kBtAcm1)
                        LogEvent(ctx, L"Error in Setting :*:BT_ACM1. After Scanner is Back Online");
                    const uint32_t n =
                        ReadResponse(reply, serial, ctx->m_log, kReplyBufferSize, 4 * ctx->m_responseTimeout);
                    if (n > 0 && ReplyHoldsAck(reply)) {
                        LogEvent(ctx, L"Set :*:BT_ACM1. After RF Scanner is Back Online");
                    } else {
                        LogEvent(ctx, L"Error in reading response for setting :*:BT_ACM1. After Scanner is "
                                      L"Back Online");
                        // The reset below still goes to the base at the flash-time line: the host's
                        // settings come back only before the port is let go.
                        if (bBtAcm1RetryUsed) {
                            RestoreHostLine(ctx);
                            PurgeWaitClose(ctx);
                            return CUR_FAILURE;
                        }
                        bBtAcm1RetryUsed = true;
                        *nRebootState = 3;
                        LogEvent(
                            ctx,
                            L"Warning in reading response for setting :*:BT_ACM1 and try to send once again");
                        os.Sleep(kBtAcm1RetryPauseMs);
                    }
                    ClearBuffers(reply, send);
                    LogEvent(ctx, L"Send RESET_ Command");
                    std::memcpy(send, kReset, sizeof kReset);
                    if (serial.WritePortPaced(send, sizeof kReset) < static_cast<int32_t>(sizeof kReset))
                        LogEvent(ctx, L"Error in Issuing RESET Command");
                    LogEvent(ctx, L"Issued RESET Command.  Waiting for RF scanner to relink.");
                    bResetSent = true;
                    RestoreHostLine(ctx);
                    PurgeWaitClose(ctx);
                } else if (*nRebootState == 4) {
                    bDone = true;
                    RestoreHostLine(ctx);
                    PurgeWaitClose(ctx);
                    LogEvent(ctx, L"Wireless Scanner Back Online after RESET. Reboot Loop Done");
                    LogDevicePortName(ctx);
                }
                // State 2, and 3 without a matched id, wait for the next pass.
            }

            serial.PurgePort();
            os.Sleep(ctx->m_closeDelay);
            LogEvent(ctx, L"ClosePort......");
            serial.ClosePort();
        }

        os.Sleep(serial.bOpen ? kPauseOpenMs : kPauseClosedMs);
        if (TickReached(os.TickCount(), deadline)) break;
    }

    LogEvent(ctx, L"Exit Serial Reboot Loop at once");
    if (bDone) return CUR_SUCCESS;
    RestoreHostLine(ctx);
    serial.PurgePort();
    serial.ClosePort();
    return CUR_FAILURE;
}
