// The transmitter for callers that hand over a whole context.
#include "api/context.h"
#include "api/progress.h"
#include "transfer/veltran.h"

bool ContextTransferSink::Logs() const {
    return m_ctx->m_log && m_ctx->m_log->Writes(LOG_ERROR);
}

void ContextTransferSink::Event(const wchar_t* message) {
    LogEvent(m_ctx, message);
}

bool ContextTransferSink::Progress(uint32_t n) {
    return ReportProgress(m_ctx, n);
}

void ContextTransferSink::StorageStatus(int32_t status) {
    ReportStorageStatus(m_ctx, status);
}

int32_t TransmitProcessor(VeltranParams* params, CFlashContext* ctx, const uint8_t* image, uint32_t length,
                          bool waitForStorage) {
    if (!params || !ctx) return static_cast<int32_t>(TransferOutcome::NoImage);
    ContextTransferSink sink(ctx);
    TransferJob job;
    job.image = image;
    job.length = length;
    job.productName = ctx->m_appProductName;
    job.productNameCapacity = sizeof ctx->m_appProductName;
    job.waitForStorage = waitForStorage;
    job.cancel = &ctx->m_cancelIo;
    return static_cast<int32_t>(Transmit(*params, ctx->LinkChannel(), sink, job));
}
