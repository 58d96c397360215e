// Following a device through its reboot.
#pragma once

#include <cstdint>

struct CFlashContext;

// Resolves the name under which the device reappears into m_devicePortName.
bool WaitForPortName(CFlashContext* ctx);

int32_t SerialPortMonitor(CFlashContext* ctx, int32_t* nRebootState, int32_t nCompatMatch,
                          bool bScannerLinked);
int32_t SerialRebootLoop(uint8_t* reply, int32_t* nRebootState, CFlashContext* ctx, uint8_t* send,
                         int32_t nCompatMatch, bool bScannerLinked, int32_t nScannersLinked);

// 1 device back, 0 not.
int32_t UsbRebootLoop(CFlashContext* ctx, bool isCordlessBase, bool bScannerLinked,
                      bool bDeviceMatched, int32_t nScannersLinked);
