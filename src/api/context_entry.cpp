// The context as the lower layers see it: its sink.
#include "api/context.h"
#include "api/progress.h"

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
