// Progress and storage-status reports to the host's callback.
#include "api/progress.h"

#include "api/context.h"

bool ReportProgress(CFlashContext* ctx, uint32_t n) {
    if (n == 0 || !ctx) return true;
    if (ctx->settings.m_progressCallback) {
        ctx->flash.m_bytesSent += n;
        ctx->settings.m_progressCallback(ctx->flash.m_callbackContext, FLASH_PROGRESS_BYTES,
                                         static_cast<int32_t>(ctx->flash.m_bytesSent),
                                         static_cast<int32_t>(ctx->flash.m_bytesTotal));
    }
    // The callback may have set the cancel request itself.
    return !CancelRequested(ctx);
}

void ReportStorageStatus(CFlashContext* ctx, int32_t status) {
    if (!ctx || !ctx->settings.m_progressCallback) return;
    ctx->settings.m_progressCallback(ctx->flash.m_callbackContext, FLASH_PROGRESS_STORAGE, status, 0);
}
