// The dialogue, the transmitter, the HID monitor and the serial reboot loop reached through a
// tool's context, for the suites whose fixtures hold one: the channel, the dialogue's
// surroundings and the flash's state are built from the context as the library's own entry
// points build them.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "api/context.h"
#include "dialogue/gate.h"
#include "dialogue/handshake.h"
#include "dialogue/identify.h"
#include "flash/flash_state.h"
#include "flash/reboot.h"
#include "transfer/veltran.h"

// Which of the context's links a call speaks on.
enum { IDENTIFY_LINK_SERIAL = 1, IDENTIFY_LINK_HID = 2 };
// What IdentifyOnce shows, as a number.
enum {
    IDENTIFY_NO_ANSWER = int32_t(DeviceShown::NoAnswer),
    IDENTIFY_CORDED = int32_t(DeviceShown::Corded),
    IDENTIFY_BASE = int32_t(DeviceShown::Base)
};

namespace testsupport {

inline Channel& ChannelOf(CFlashContext* ctx, int32_t link) {
    return link == IDENTIFY_LINK_HID ? static_cast<Channel&>(ctx->flash.m_hidChannel)
                                     : ctx->flash.m_serialChannel;
}

inline bool KnownLink(int32_t link) {
    return link == IDENTIFY_LINK_SERIAL || link == IDENTIFY_LINK_HID;
}

// One identification from the flash type and count given; what it learnt goes back to them.
inline Identification IdentifyWith(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount,
                                   bool once) {
    const FlashState state = ctx->State();
    DeviceFacts known = state.KnownFacts(flashType ? *flashType : 0);
    known.m_linkedCount = linkedCount ? *linkedCount : 0;
    Channel& channel = ChannelOf(ctx, link);
    const Identification id =
        once ? IdentifyOnce(channel, state.Env(), known) : IdentifyDevice(channel, state.Env(), known);
    if (flashType) *flashType = id.facts.m_deviceKind;
    if (linkedCount) *linkedCount = id.facts.m_linkedCount;
    std::memcpy(ctx->device.m_appProductName, id.facts.m_appProductName, sizeof ctx->device.m_appProductName);
    return id;
}

} // namespace testsupport

// IdentifyOnce on the context's link: the DeviceShown value.
inline int32_t IdentifyOnce(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount,
                            bool* nakHeard = nullptr) {
    if (nakHeard) *nakHeard = false;
    if (!ctx || !testsupport::KnownLink(link)) return IDENTIFY_NO_ANSWER;
    const Identification id = testsupport::IdentifyWith(ctx, link, flashType, linkedCount, true);
    if (nakHeard) *nakHeard = id.nakHeard;
    return static_cast<int32_t>(id.shown);
}

// IdentifyDevice on the context's link: 1 for a cordless base, 0 otherwise.
inline int32_t IdentifyDevice(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount) {
    if (!ctx || !testsupport::KnownLink(link)) return 0;
    return testsupport::IdentifyWith(ctx, link, flashType, linkedCount, false).shown == DeviceShown::Base ? 1
                                                                                                          : 0;
}

// The gate on the context's link; the link is closed by closeLink when given, else with the
// host's line settings put back. result is -1 when the gate passed, otherwise GateResultCode.
struct GateRequest : GateInput {
    int32_t link = 0;
    void (*closeLink)(CFlashContext* ctx) = nullptr;
};
struct GateOutcome : GateResult {
    int32_t result = -1;
};
inline GateOutcome RunCompatibilityGate(CFlashContext* ctx, const GateRequest& request) {
    GateOutcome out;
    Channel& channel = testsupport::ChannelOf(ctx, request.link);
    const FlashState state = ctx->State();
    const auto closeLink = [ctx, &request, &channel, &state] {
        if (request.closeLink)
            request.closeLink(ctx);
        else
            channel.Close(state.HostLineSettings());
    };
    static_cast<GateResult&>(out) = RunCompatibilityGate(channel, state.Env(), request, closeLink);
    out.result = out.verdict == GateVerdict::Passed ? -1 : GateResultCode(out.verdict);
    return out;
}

inline void SendHandshakeAck(CFlashContext* ctx) {
    SendHandshakeAck(ctx->flash.m_serialChannel, ctx->State().Env());
}

inline void PingDevice(CFlashContext* ctx) {
    PingDevice(ctx->flash.m_serialChannel, ctx->State().Env());
}

// The transmitter on the context's link, its log and progress; its outcome as a number.
inline int32_t TransmitProcessor(VeltranParams* params, CFlashContext* ctx, const uint8_t* image,
                                 uint32_t length, bool waitForStorage) {
    if (!params || !ctx) return static_cast<int32_t>(TransferOutcome::NoImage);
    TransferJob job;
    job.image = image;
    job.length = length;
    job.productName = ctx->device.m_appProductName;
    job.productNameCapacity = sizeof ctx->device.m_appProductName;
    job.waitForStorage = waitForStorage;
    job.cancel = &ctx->flash.m_cancelIo;
    return static_cast<int32_t>(Transmit(*params, ctx->LinkChannel(), ctx->m_sink, job));
}

inline bool StartHidMonitor(CFlashContext* ctx) {
    return ctx->m_hidMonitor.Start(ctx->settings.m_portName);
}

inline void EndHidMonitor(CFlashContext* ctx) {
    ctx->m_hidMonitor.End();
}

// The serial reboot phase's pieces on the context's state.
inline bool WaitForPortName(CFlashContext* ctx) {
    return WaitForPortName(ctx->State());
}

inline SerialRebootPhase BeginSerialRebootPhase(CFlashContext* ctx) {
    return BeginSerialRebootPhase(ctx->State());
}

inline RebootOutcome SerialRebootLoop(CFlashContext* ctx, const RebootInput& input,
                                      SerialRebootPhase* phase) {
    FlashState state = ctx->State();
    return SerialRebootLoop(state, input, phase);
}
