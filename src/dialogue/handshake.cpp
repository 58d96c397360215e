/*
 * Sends two small serial signals, an ACK and a ping, each skipped after a cancel; failures are
 * only logged, so callers learn nothing of them.
 */
#include "dialogue/handshake.h"

#include "dialogue/identify.h"
#include "link/channel.h"
#include "link/protocol.h"
#include "link/qorb.h"
#include "log/log.h"

namespace {

constexpr uint8_t kPing[] = {protocol::kSyn, 'C', protocol::kCr};
constexpr uint32_t kPingAnswerMs = 50;

} // namespace

void SendHandshakeAck(Channel& channel, const DialogueEnv& env) {
    if (CancelFlagSet(env.cancel)) return; // the flash ends before anything more is sent
    LogEvent(env.log, L"Send prepare handshaking with ACK.");
    const bool ok = channel.IsOpen() && channel.SendBytes(&protocol::kAck, 1);
    if (!ok) LogEvent(env.log, L"send handshaking to device failure");
}

void PingDevice(Channel& channel, const DialogueEnv& env) {
    if (CancelFlagSet(env.cancel)) return;
    // kPing has no terminating zero, so sizeof sends exactly its three bytes.
    const bool ok = channel.IsOpen() && channel.SendBytes(kPing, sizeof kPing);
    if (!ok) {
        LogEvent(env.log, L"ping device failure");
        return;
    }
    uint8_t reply[kReplyBufferSize] = {};
    // An answer later than this wait stays unread; identification skips bytes before the P_INFO
    // echo.
    channel.ReadReply(reply, kReplyBufferSize, kPingAnswerMs); // the answer is not used
}
