// Device identification: P_INFO, with RPTSCN as the fallback.
#pragma once

#include <cstddef>
#include <cstdint>

struct CFlashContext;
struct PinfoRecord;
class Log;

enum { IDENTIFY_LINK_SERIAL = 1, IDENTIFY_LINK_HID = 2 };

// 1 for a cordless base, 0 otherwise (every failure included).
int32_t IdentifyDevice(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount);
// Parses a reply (the accumulated text from its seventh byte on); length bounds the walk.
int32_t ParsePinfoReply(const char* text, size_t length, PinfoRecord* record, Log* log,
                        int32_t* linkedCount, int32_t* flashType, char* productName256);
