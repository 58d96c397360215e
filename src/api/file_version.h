/*
 * Declares the reader behind GetFileVersion, called with the tool's context.
 */
#pragma once

#include <cstdint>

#include "plovant03/plovant03.h"

struct CFlashContext;

int32_t GetFileVersionImpl(CFlashContext* ctx, const wchar_t* path, FileVersionInfo* info);
