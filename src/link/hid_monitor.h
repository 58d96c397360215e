// The HID device monitor thread.
#pragma once

#include <cstdint>

struct CFlashContext;

uint32_t HidThreadProc(CFlashContext* ctx);
// Starts the monitor; false when the thread cannot be created.
bool StartHidMonitor(CFlashContext* ctx);
// A monitor runs and watches: false once it has ended, also when it could not set up its
// watch, or when it has seen the device leave.
bool HidMonitorWatching(const CFlashContext* ctx);
// Ends a running monitor from outside (it then no longer touches the link or the context),
// writes "HID Monitor Thread Terminated" and clears m_hidMonitorThread. Nothing when none runs.
void EndHidMonitor(CFlashContext* ctx);
