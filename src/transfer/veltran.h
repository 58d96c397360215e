// The VELTRAN transmitter, its waits and link-neutral steps, and CRC-16/XMODEM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/event_sink.h"
#include "transfer/veltran_params.h"

class Channel;

// How an acknowledgement wait ended. The numbers are those its log lines show.
enum class AckStatus : int32_t {
    Empty = 7,
    Esc = 10,
    Cancelled = 11, // the host's cancel request ended the wait
    Ack = 24,
    Nak = 25,
    Timeout = 26
};

// How a transfer ended. The numbers are those its log lines and callers show.
enum class TransferOutcome : int32_t {
    NoImage = 0,
    Success = 4,
    Unresponsive = 7,
    NotReady = 8,
    Terminated = 10,
    Cancelled = 11,
    HeaderNotAcked = 23,
    NakRetries = 25,
    WriteError = 27,
    StorageNak = 28
};

// What the transmitter tells on its way: the log's event lines and the host's progress.
class TransferSink : public EventSink {
  public:
    // n more image bytes acknowledged; false when the host has asked to cancel meanwhile.
    virtual bool Progress(uint32_t n) = 0;
    // The device's storage report (FLASH_STORAGE_*).
    virtual void StorageStatus(int32_t status) = 0;
};

// One image to transmit.
struct TransferJob {
    const uint8_t* image = nullptr; // null: no image (an empty image is a non-null pointer)
    uint32_t length = 0;
    // The device's product name (it may fill its field without a terminator).
    const char* productName = nullptr;
    size_t productNameCapacity = 0;
    // Flash type 5 reports its storage after the EOT.
    bool waitForStorage = false;
    // The host's cancel request, armed on the channel for the transfer.
    const volatile int32_t* cancel = nullptr;
};

// Formats with the log's wide dialect and writes the event line, when the sink logs.
void TransferEventF(TransferSink& sink, const wchar_t* format, ...);

uint16_t Crc16(const uint8_t* bytes, size_t n);

inline constexpr uint32_t kVeltranQuietMs = 250;

// throughSilence: an empty read does not end the wait, only the time limit does (for an answer
// that cannot be asked for again).
AckStatus WaitForAck(VeltranParams& params, Channel& channel, TransferSink& sink, uint32_t seconds,
                     bool throughSilence = false);
AckStatus WaitForStorageStatus(VeltranParams& params, Channel& channel, TransferSink& sink);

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

TransferOutcome Transmit(VeltranParams& params, Channel& channel, TransferSink& sink, const TransferJob& job);
