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

bool LinkWrite(CFlashContext* ctx, const uint8_t* bytes, uint32_t n);
bool LinkReadByte(CFlashContext* ctx, uint32_t timeoutMs, uint8_t* buffer);
void LinkPurgeInput(CFlashContext* ctx);
void LinkFlush(CFlashContext* ctx);

int32_t WaitForAck(VeltranParams* params, CFlashContext* ctx, uint32_t seconds);
int32_t WaitForStorageStatus(VeltranParams* params, CFlashContext* ctx);

int32_t TransmitProcessor(VeltranParams* params, CFlashContext* ctx, const uint8_t* image,
                          uint32_t length, bool waitForStorage);
