#pragma once

#include <cstdint>

struct CFlashContext;

// Reports n newly acknowledged bytes; false when the host asked to cancel.
bool ReportProgress(CFlashContext* ctx, uint32_t n);
// Calls the host callback with kind 2 (storage status), when one is set.
void ReportStorageStatus(CFlashContext* ctx, int32_t status);
