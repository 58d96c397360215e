// Device identification: P_INFO, with RPTSCN as the fallback.
#pragma once

#include <cstddef>
#include <cstdint>

struct CFlashContext;
struct PinfoRecord;
class Log;

enum { IDENTIFY_LINK_SERIAL = 1, IDENTIFY_LINK_HID = 2 };

inline constexpr size_t kPinfoAccumulatorSize = 4096;

// 1 for a cordless base, 0 otherwise (every failure included). flashType is normally
// &ctx->m_deviceKind; the product name goes to ctx->m_appProductName. The out-values change
// only when a reply parses without error.
int32_t IdentifyDevice(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount);
// Parses a reply (the accumulated text from its seventh byte on); the walk ends at length or
// at the first zero byte. A name longer than 31 characters or a value longer than 99 is cut to
// its buffer; the product name is taken from the line itself and cut at 255 characters.
int32_t ParsePinfoReply(const char* text, size_t length, PinfoRecord* record, Log* log, int32_t* linkedCount,
                        int32_t* flashType, char* productName256);
