// Serial flash procedures (RS-232 and USB serial).
#pragma once

#include <cstdint>

struct CFlashContext;

int32_t SerialFlashScanner(const wchar_t* firmwarePath, CFlashContext* ctx);
// A file with nested images, handed over by SerialFlashScanner before the port is opened.
int32_t SerialMultiFlashScanner(CFlashContext* ctx, const wchar_t* firmwarePath);

// Shared by the two procedures.
bool SerialPortNameFits(const CFlashContext* ctx);
// Opens the port at the flash-time settings, purges and drains it, wakes and identifies the
// device. False when the port cannot be opened.
bool SerialOpenAndIdentify(CFlashContext* ctx, uint8_t* send, uint8_t* reply, bool* isCordlessBase,
                           int32_t* nScannersLinked, bool* bScannerLinked);
// Host line settings back, purge, the close delay, close.
void SerialClosingSequence(CFlashContext* ctx);
// After a successful transfer: the port monitor (or flash type 5's shortcut), the reboot loop
// and the closing of the port. The reboot loop's result.
int32_t SerialFinishAfterTransfer(CFlashContext* ctx, int32_t nCompatMatch, bool bScannerLinked,
                                  int32_t nScannersLinked);
