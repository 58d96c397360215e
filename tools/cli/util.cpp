/*
 * Gives the commands their shared helpers: conversion between bytes and wide text, wording for
 * result codes, locked terminal output, number formatting and a size-limited file read. The
 * formatters return new strings and keep no state; the mutex behind Say is what threads share.
 */
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os.h"
#include "platform/utf.h"

namespace cli {

std::wstring Widen(const std::string& s) {
    return utf::PathFromBytes<wchar_t>(s.data(), s.size());
}

std::string Narrow(const std::wstring& w) {
    return utf::PathToBytes(w.data(), w.size());
}

// Phrases without a full stop, to be set into a longer sentence, while FlashResultText returns
// whole clauses that end in one. A new result code needs a case in all three switches, or it falls
// to their defaults.
const char* ResultText(int32_t code) {
    switch (code) {
    case CUR_SUCCESS:
        return "success";
    case CUR_FAILURE:
        return "failed";
    case CUR_CANCELLED:
        return "cancelled, or the file could not be read or is not a valid firmware file";
    case CUR_FILE_ERROR:
        return "the firmware file could not be opened or parsed";
    case CUR_NOT_SUPPORTED:
        return "the firmware does not suit this device";
    case CUR_NO_DEVICE_FOUND:
        return "no scanner is linked to the base";
    case CUR_USER_CANCELLED:
        return "cancelled by the user";
    default:
        return "unknown result";
    }
}

const char* ResultName(int32_t code) {
    switch (code) {
    case CUR_SUCCESS:
        return "CUR_SUCCESS";
    case CUR_FAILURE:
        return "CUR_FAILURE";
    case CUR_CANCELLED:
        return "CUR_CANCELLED";
    case CUR_FILE_ERROR:
        return "CUR_FILE_ERROR";
    case CUR_NOT_SUPPORTED:
        return "CUR_NOT_SUPPORTED";
    case CUR_NO_DEVICE_FOUND:
        return "CUR_NO_DEVICE_FOUND";
    case CUR_USER_CANCELLED:
        return "CUR_USER_CANCELLED";
    default:
        return "unknown";
    }
}

const char* FlashResultText(int32_t code) {
    switch (code) {
    case CUR_SUCCESS:
        return "the firmware is written and the scanner is back on line.";
    case CUR_FAILURE:
        return "the flash failed: the port could not be opened, the scanner did not answer as expected, "
               "the transfer failed, or the scanner did not come back after its reboot "
               "(--log FILE --log-level 3 records every step).";
    case CUR_CANCELLED:
        return "the flash was cancelled; the port was set back to its line settings and closed.";
    case CUR_FILE_ERROR:
        return "the firmware file could not be opened or read as a firmware file.";
    case CUR_NOT_SUPPORTED:
        return "the firmware file does not suit this scanner (none of its compatible product ids is the "
               "scanner's, or its size is not a multiple of 4); nothing was written.";
    case CUR_NO_DEVICE_FOUND:
        return "the base has no scanner linked, and the firmware is for the cordless scanner; nothing was "
               "written.";
    case CUR_USER_CANCELLED:
        return "cancelled at the notice; nothing was written.";
    default:
        return "an unknown result.";
    }
}

std::string LibraryVersion() {
    Tool tool;
    if (!tool) return "unknown";
    wchar_t buffer[128] = {};
    // Passing 127 for 128 zeroed elements keeps the last one as a terminator, which the conversion
    // to wstring for Narrow relies on.
    if (tool->GetSetting(CFS_VERSION, buffer, 127) != CUR_SUCCESS) return "unknown";
    return Narrow(buffer);
}

std::mutex& OutputMutex() {
    // Built on the first call, so it is ready even for output during static initialisation, and
    // the language makes that first call safe between threads.
    static std::mutex mutex;
    return mutex;
}

void Say(std::FILE* stream, const char* format, ...) {
    // Held through the flush, so one call's text is not mixed with another's. The mutex is not
    // recursive: a caller that already holds OutputMutex must not call Say.
    std::lock_guard<std::mutex> lock(OutputMutex());
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}

std::string JoinIds(const std::vector<uint32_t>& ids) {
    if (ids.empty()) return "none";
    std::string s;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(ids[i]);
    }
    return s;
}

std::string HumanBytes(double bytes) {
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else if (bytes < 1024.0 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    return text;
}

std::string Clock(double seconds) {
    // Converting a negative double to an unsigned type is undefined, so it is clamped first.
    if (seconds < 0) seconds = 0;
    // Rounded before it is split, so that no field shows 60: 59.6 becomes 60 and prints "1:00",
    // and 3599.5 becomes 3600 and prints "1:00:00".
    const unsigned long s = static_cast<unsigned long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lu:%02lu", s / 60, s % 60);
    return text;
}

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* out, std::string* error) {
    std::FILE* f = OpenRegularFile(path, error);
    if (!f) return false;
    out->clear();
    uint8_t chunk[65536];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        if (n == 0) break;
        // Tested before the chunk is added, so *out never grows past maxBytes; a file of exactly
        // that size still passes. On this failure *out keeps the chunks read so far.
        if (out->size() + n > maxBytes) {
            std::fclose(f);
            *error = "'" + path + "' is larger than " + HumanBytes(static_cast<double>(maxBytes)) + ".";
            return false;
        }
        out->insert(out->end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(f) != 0;
    // fread returns 0 at the end of the file and on an error alike, so ferror decides which it
    // was; errno is saved because fclose may change it.
    const int savedErrno = errno;
    std::fclose(f);
    if (failed) {
        *error = "cannot read '" + path + "': " + std::strerror(savedErrno) + ".";
        return false;
    }
    return true;
}

} // namespace cli
