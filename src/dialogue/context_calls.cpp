// The dialogue's entry points on a flash context's own links, as the flash procedures call them.
#include <cstring>

#include "api/context.h"
#include "dialogue/gate.h"
#include "dialogue/handshake.h"
#include "dialogue/identify.h"
#include "link/channel.h"

namespace {

// The context's serial or HID link as a channel.
Channel& ChannelOf(CFlashContext* ctx, int32_t link) {
    return link == IDENTIFY_LINK_HID ? static_cast<Channel&>(ctx->flash.m_hidChannel)
                                     : ctx->flash.m_serialChannel;
}

bool KnownLink(int32_t link) {
    return link == IDENTIFY_LINK_SERIAL || link == IDENTIFY_LINK_HID;
}

DialogueEnv EnvOf(CFlashContext* ctx) {
    DialogueEnv env;
    env.log = ctx->flash.m_log;
    env.responseTimeoutMs = ctx->settings.m_responseTimeout;
    env.cancel = &ctx->flash.m_cancelIo;
    env.ui = ctx->flash.Bound() ? &ctx->flash.Services().ui : nullptr;
    return env;
}

HostLine HostLineOf(const CFlashContext* ctx) {
    HostLine host;
    host.dcb = ctx->settings.m_hostSerialSettings.dcb;
    host.closeDelayMs = ctx->settings.m_closeDelay;
    host.cancel = &ctx->flash.m_cancelIo;
    return host;
}

DeviceFacts FactsOf(const CFlashContext* ctx, const int32_t* flashType, const int32_t* linkedCount) {
    DeviceFacts known;
    known.m_deviceKind = flashType ? *flashType : 0;
    known.m_linkedCount = linkedCount ? *linkedCount : 0;
    std::memcpy(known.m_appProductName, ctx->device.m_appProductName, sizeof known.m_appProductName);
    known.m_appProductName[sizeof known.m_appProductName - 1] = '\0';
    return known;
}

void Keep(CFlashContext* ctx, const DeviceFacts& facts, int32_t* flashType, int32_t* linkedCount) {
    if (flashType) *flashType = facts.m_deviceKind;
    if (linkedCount) *linkedCount = facts.m_linkedCount;
    std::memcpy(ctx->device.m_appProductName, facts.m_appProductName, sizeof ctx->device.m_appProductName);
}

} // namespace

int32_t IdentifyOnce(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount) {
    return IdentifyOnce(ctx, link, flashType, linkedCount, nullptr);
}

int32_t IdentifyOnce(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount,
                     bool* nakHeard) {
    if (nakHeard) *nakHeard = false;
    if (!ctx || !KnownLink(link)) return IDENTIFY_NO_ANSWER;
    const Identification id =
        IdentifyOnce(ChannelOf(ctx, link), EnvOf(ctx), FactsOf(ctx, flashType, linkedCount));
    Keep(ctx, id.facts, flashType, linkedCount);
    if (nakHeard) *nakHeard = id.nakHeard;
    return static_cast<int32_t>(id.shown);
}

int32_t IdentifyDevice(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount) {
    if (!ctx || !KnownLink(link)) return 0;
    const Identification id =
        IdentifyDevice(ChannelOf(ctx, link), EnvOf(ctx), FactsOf(ctx, flashType, linkedCount));
    Keep(ctx, id.facts, flashType, linkedCount);
    return id.shown == DeviceShown::Base ? 1 : 0;
}

GateOutcome RunCompatibilityGate(CFlashContext* ctx, const GateRequest& request) {
    GateOutcome out;
    if (!ctx) {
        out.bScannerLinked = request.isCordlessBase && request.nScannersLinked >= 1;
        out.verdict = GateVerdict::Failed;
    } else {
        Channel& channel = ChannelOf(ctx, request.link);
        const auto closeLink = [ctx, &request, &channel] {
            if (request.closeLink)
                request.closeLink(ctx);
            else
                channel.Close(HostLineOf(ctx));
        };
        static_cast<GateResult&>(out) = RunCompatibilityGate(channel, EnvOf(ctx), request, closeLink);
    }
    out.result = out.verdict == GateVerdict::Passed ? -1 : GateResultCode(out.verdict);
    return out;
}

CompatIds QueryCompatIds(CFlashContext* ctx, int32_t link, bool scannerLinked, GateReplies* record) {
    if (!ctx) return CompatIds{};
    return QueryCompatIds(ChannelOf(ctx, link), EnvOf(ctx), scannerLinked, record);
}

void SendHandshakeAck(CFlashContext* ctx) {
    SendHandshakeAck(ctx->flash.m_serialChannel, EnvOf(ctx));
}

void PingDevice(CFlashContext* ctx) {
    PingDevice(ctx->flash.m_serialChannel, EnvOf(ctx));
}
