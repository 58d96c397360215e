#include "dialogue/handshake.h"

#include "api/context.h"
#include "link/qorb.h"

void SendHandshakeAck(CFlashContext* ctx) {
    if (CancelRequested(ctx)) return; // the flash ends before anything more is sent
    LogEvent(ctx, L"Send prepare handshaking with ACK.");
    Serial& link = ctx->m_serial;
    static const uint8_t kAck = 0x06;
    link.dwBytesWritten = 0;
    bool ok = false;
    if (link.hPort != plat::kInvalidHandle) ok = link.WriteDirect(&kAck, 1);
    if (!ok || link.dwBytesWritten != 1) LogEvent(ctx, L"send handshaking to device failure");
}

void PingDevice(CFlashContext* ctx) {
    if (CancelRequested(ctx)) return;
    Serial& link = ctx->m_serial;
    static const uint8_t kPing[3] = {0x16, 0x43, 0x0D};
    link.dwBytesWritten = 0;
    bool ok = false;
    if (link.hPort != plat::kInvalidHandle) ok = link.WriteDirect(kPing, sizeof kPing);
    if (!ok || link.dwBytesWritten < sizeof kPing) {
        LogEvent(ctx, L"ping device failure");
        return;
    }
    uint8_t reply[kReplyBufferSize] = {};
    ReadResponse(reply, link, ctx->m_log, kReplyBufferSize, 50); // the answer is not used
}
