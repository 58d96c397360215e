// Parameters of the VELTRAN transmitter, reset to their defaults before every transfer.
#pragma once

#include <cstdint>

struct VeltranParams {
    uint8_t bSendAhead;
    uint8_t bStopSendAheadOnRetry;
    uint8_t b128BytePackets;
    uint8_t SwitchTo128BytePacketsOnRetry;
    uint32_t dwReadTimeoutMs;
    uint32_t MaximumNumberOfRetries;
    uint32_t dwReadyTimeoutSec;
    uint32_t dwAckTimeoutSec;
    uint32_t dwStartTick;
};

void ResetVeltranParams(VeltranParams* params);
