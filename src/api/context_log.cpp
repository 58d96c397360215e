// The context's log: its settings applied once, and the log calls on the context's log.
#include <cstdarg>
#include <cstdlib>
#include <cwchar>

#include "api/context.h"

void LogPrintf(CFlashContext* ctx, int level, const wchar_t* format, ...) {
    if (!ctx || !ctx->flash.m_log || !ctx->flash.m_log->Writes(level)) return;
    va_list args;
    va_start(args, format);
    ctx->flash.m_log->VPrintf(level, format, args);
    va_end(args);
}

void LogEvent(CFlashContext* ctx, const wchar_t* message) {
    if (ctx) LogEvent(ctx->flash.m_log, message);
}

void LogEventF(CFlashContext* ctx, const wchar_t* format, ...) {
    if (!ctx || !ctx->flash.m_log || !ctx->flash.m_log->Writes(LOG_ERROR)) return;
    va_list args;
    va_start(args, format);
    std::wstring message = FormatWideV(format, args);
    va_end(args);
    LogEvent(ctx->flash.m_log, message.c_str());
}

void LogNativeReason(CFlashContext* ctx, int level, const plat::NativeError& reason, ReasonAfter after) {
    if (ctx) LogNativeReason(ctx->flash.m_log, level, reason, after);
}

int LogConfigure(CFlashContext* ctx, int output, const wchar_t* fileName, int selector) {
    if (!ctx || !ctx->flash.m_log) return 1;
    if (ctx->settings.m_logConfigured == 1) return 1;
    ctx->settings.m_logConfigured = 1;
    ctx->settings.m_logOutput = output;
    ctx->settings.m_logFileName = nullptr;
    if (fileName) {
        const size_t n = std::wcslen(fileName) + 1;
        ctx->settings.m_logFileName = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
        if (ctx->settings.m_logFileName) std::wmemcpy(ctx->settings.m_logFileName, fileName, n);
    }
    ctx->settings.m_logLevel = selector;
    const LogLevelMasks masks{ctx->settings.m_logMaskErrors, ctx->settings.m_logMaskNormal,
                              ctx->settings.m_logMaskAll};
    switch (LogOpen(*ctx->flash.m_log, plat::Services(plat::Current()), output, fileName, selector, masks)) {
    case LogOpened::Off:
        return 0;
    case LogOpened::Failed:
        return 1;
    case LogOpened::Open:
        break;
    }
    ctx->flash.m_log->Printf(LOG_INFO, L"FlashDLL Vers: %s\n", kBannerVersion);
    return 0;
}

void LogRelease(CFlashContext* ctx) {
    if (ctx) LogRelease(ctx->flash.m_log);
}
