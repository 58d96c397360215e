// Progress and storage-status reports to the host's callback.
#include "api/progress.h"

#include "api/context.h"

bool ReportProgress(CFlashContext* ctx, uint32_t n) {
    if (n == 0 || !ctx) return true;
    if (ctx->m_progressCallback) {
        ctx->m_bytesSent += n;
        ctx->m_progressCallback(ctx->m_callbackContext, FLASH_PROGRESS_BYTES,
                                static_cast<int32_t>(ctx->m_bytesSent),
                                static_cast<int32_t>(ctx->m_bytesTotal));
    }
    // The callback may have set the cancel request itself.
    return !CancelRequested(ctx);
}

void ReportStorageStatus(CFlashContext* ctx, int32_t status) {
    if (!ctx || !ctx->m_progressCallback) return;
    ctx->m_progressCallback(ctx->m_callbackContext, FLASH_PROGRESS_STORAGE, status, 0);
}
