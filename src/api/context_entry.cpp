// The context as the lower layers see it: its sink, and the transmitter and the HID monitor
// for callers that hand over the whole context.
#include "api/context.h"
#include "api/progress.h"
#include "link/hid_monitor.h"
#include "transfer/veltran.h"

bool ContextSink::Logs() const {
    return m_ctx->flash.m_log && m_ctx->flash.m_log->Writes(LOG_ERROR);
}

void ContextSink::Event(const wchar_t* message) {
    LogEvent(m_ctx, message);
}

Log* ContextSink::Lines() const {
    return m_ctx->flash.m_log;
}

bool ContextSink::Progress(uint32_t n) {
    return ReportProgress(m_ctx, n);
}

void ContextSink::StorageStatus(int32_t status) {
    ReportStorageStatus(m_ctx, status);
}

int32_t TransmitProcessor(VeltranParams* params, CFlashContext* ctx, const uint8_t* image, uint32_t length,
                          bool waitForStorage) {
    if (!params || !ctx) return static_cast<int32_t>(TransferOutcome::NoImage);
    ContextSink sink(ctx);
    TransferJob job;
    job.image = image;
    job.length = length;
    job.productName = ctx->device.m_appProductName;
    job.productNameCapacity = sizeof ctx->device.m_appProductName;
    job.waitForStorage = waitForStorage;
    job.cancel = &ctx->flash.m_cancelIo;
    return static_cast<int32_t>(Transmit(*params, ctx->LinkChannel(), sink, job));
}

uint32_t HidThreadProc(CFlashContext* ctx) {
    return ctx->m_hidMonitor.Run(ctx->settings.m_portName);
}

bool StartHidMonitor(CFlashContext* ctx) {
    return ctx->m_hidMonitor.Start(ctx->settings.m_portName);
}

bool HidMonitorWatching(const CFlashContext* ctx) {
    return ctx->m_hidMonitor.Watching();
}

void EndHidMonitor(CFlashContext* ctx) {
    ctx->m_hidMonitor.End();
}
