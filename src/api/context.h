// CFlashContext: all state of one CFlashTool.
#pragma once

#include <cstdint>

#include "dialogue/identify.h"
#include "flash/flash_session.h"
#include "flash/flash_state.h"
#include "flash/host_settings.h"
#include "link/channel.h"
#include "link/hid_monitor.h"
#include "link/serial.h"
#include "link/usb.h"
#include "log/log.h"
#include "plovant03/plovant03.h"
#include "transfer/veltran.h"
#include "transfer/veltran_params.h"

struct CFlashContext;

// A context's log and progress callback as the sink of the lower layers.
class ContextSink final : public TransferSink {
  public:
    explicit ContextSink(CFlashContext* ctx) : m_ctx(ctx) {}
    bool Logs() const override;
    void Event(const wchar_t* message) override;
    Log* Lines() const override;
    bool Progress(uint32_t n) override;
    void StorageStatus(int32_t status) override;

  private:
    CFlashContext* m_ctx;
};

// A tool's state in its three parts: the host's settings, the state of its flash and what
// identification has learnt of the device; with the sink and the HID device monitor that the
// lower layers are handed.
struct CFlashContext {
    CFlashContext();
    ~CFlashContext();
    CFlashContext(const CFlashContext&) = delete;
    CFlashContext& operator=(const CFlashContext&) = delete;

    CFlashTool* m_owner = nullptr;
    HostSettings settings;
    FlashSession flash;
    DeviceFacts device;
    // The context's log and progress as a sink, and the monitor of its HID link.
    ContextSink m_sink{this};
    HidMonitor m_hidMonitor{flash.m_usb, m_sink};

    Channel& LinkChannel() { return flash.LinkChannel(settings.m_interfaceType); }

    // Binds the flash session and the HID device monitor to the platform's services.
    void Use(const plat::Services& services);
    // The parts as one flash sees them, on the services the session is bound to (only once it
    // is bound).
    FlashState State() { return FlashState(settings, flash, device, m_sink, m_hidMonitor); }
};

// Binds the context to the platform in force: the API reads it here, once at the start of each
// operation, and hands its services down.
void UseCurrentPlatform(CFlashContext* ctx);

// Reads the cancel request afresh.
inline bool CancelRequested(const CFlashContext* ctx) {
    return ctx->flash.CancelRequested();
}

// The library's version text and the banner's.
extern const wchar_t kLibraryVersion[];
extern const wchar_t kBannerVersion[];

// The log calls on the context's log (nothing when it has none).
void LogPrintf(CFlashContext* ctx, int level, const wchar_t* format, ...);
void LogEvent(CFlashContext* ctx, const wchar_t* message);
void LogEventF(CFlashContext* ctx, const wchar_t* format, ...);
void LogNativeReason(CFlashContext* ctx, int level, const plat::NativeError& reason,
                     ReasonAfter after = ReasonAfter::EndedLine);
// Applies the host's log settings once per context. Result 0 or 1.
int LogConfigure(CFlashContext* ctx, int output, const wchar_t* fileName, int selector);
// Releases the context's reference to its log (fatal when the count is not above 0).
void LogRelease(CFlashContext* ctx);
