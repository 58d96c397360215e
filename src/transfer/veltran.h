// The VELTRAN transmitter, its waits and link-neutral steps, and CRC-16/XMODEM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer/veltran_params.h"

struct CFlashContext;

// Acknowledgement statuses.
enum : int32_t {
    VELTRAN_WAIT_EMPTY = 7,
    VELTRAN_WAIT_ESC = 10,
    VELTRAN_WAIT_CANCELLED = 11, // the host's cancel request ended the wait
    VELTRAN_WAIT_ACK = 24,
    VELTRAN_WAIT_NAK = 25,
    VELTRAN_WAIT_TIMEOUT = 26
};

// Results of TransmitProcessor.
enum : int32_t {
    VELTRAN_NO_IMAGE = 0,
    VELTRAN_SUCCESS = 4,
    VELTRAN_UNRESPONSIVE = 7,
    VELTRAN_NOT_READY = 8,
    VELTRAN_TERMINATED = 10,
    VELTRAN_CANCELLED = 11,
    VELTRAN_HEADER_NOT_ACKED = 23,
    VELTRAN_NAK_RETRIES = 25,
    VELTRAN_WRITE_ERROR = 27,
    VELTRAN_STORAGE_NAK = 28
};

uint16_t Crc16(const uint8_t* bytes, size_t n);

// False when the bytes did not all go out within the write's bound (serial: Serial::WriteBoundMs)
// or the host cancelled meanwhile. *sent (when given) tells how many of the bytes went out.
bool LinkWrite(CFlashContext* ctx, const uint8_t* bytes, uint32_t n, uint32_t* sent = nullptr);
// As LinkWrite, whatever the host's cancel request says, within boundMs: the bytes that end an
// exchange the cancel has cut short.
bool LinkWriteEnding(CFlashContext* ctx, const uint8_t* bytes, uint32_t n, uint32_t boundMs);
// The last write found the device taking no bytes (the line held it, or its reports timed out):
// a write now would only wait out its bound.
bool LinkWriteHeld(const CFlashContext* ctx);
// Reads one answer into buffer, which holds capacity bytes (at least 1); the byte is buffer[0].
// Ends early, with nothing, on the host's cancel request.
bool LinkReadByte(CFlashContext* ctx, uint32_t timeoutMs, uint8_t* buffer, size_t capacity = 1);
void LinkPurgeInput(CFlashContext* ctx);
void LinkFlush(CFlashContext* ctx);
// Reads and drops whatever the device still sends until quietMs pass without a byte (at most
// maxMs, or until a cancel), so that nothing sent before the next command is taken for its
// answer. Returns the bytes (serial) or reports (HID) dropped.
uint32_t LinkDrainQuiet(CFlashContext* ctx, uint32_t quietMs, uint32_t maxMs);
inline constexpr uint32_t kVeltranQuietMs = 250;

// throughSilence: an empty read does not end the wait, only the time limit does (for an answer
// that cannot be asked for again).
int32_t WaitForAck(VeltranParams* params, CFlashContext* ctx, uint32_t seconds, bool throughSilence = false);
int32_t WaitForStorageStatus(VeltranParams* params, CFlashContext* ctx);

// Block sizes and framing.
inline constexpr uint32_t kVeltranSmallBlock = 128;
inline constexpr uint32_t kVeltranBlock1K = 1024;
inline constexpr uint32_t kVeltranLargeBlock = 131072;
inline constexpr uint32_t kVeltranBlockOverhead = 5; // type, number, complement, CRC
inline constexpr uint32_t kVeltranTransmitBufferSize = 131200;
inline constexpr uint32_t kVeltranReceiveBufferSize = 1100;
inline constexpr uint32_t kVeltranHeaderSize = 130;

// 131072 for the models that take large blocks (name compared exactly), else 1024.
uint32_t VeltranWriteBufferLength(const char* appProductName, size_t capacity);
// The size announced in the header (tag 100) for an image of length bytes.
uint32_t VeltranPaddedSize(uint32_t length, uint32_t writeBufferLength, bool only128);
// Builds the 130-byte header block.
void BuildVeltranHeader(uint8_t* out, uint32_t paddedSize, uint32_t length);
// Builds one data block of blockSize payload bytes into out (blockSize + 5 bytes): the image
// bytes from offset, zero fill after the image's end. Returns the image bytes it carries.
uint32_t BuildVeltranBlock(uint8_t* out, uint8_t type, uint32_t blockSize, uint32_t blockNumber,
                           const uint8_t* image, uint32_t length, uint64_t offset);

int32_t TransmitProcessor(VeltranParams* params, CFlashContext* ctx, const uint8_t* image, uint32_t length,
                          bool waitForStorage);
