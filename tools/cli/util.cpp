#include "util.h"

namespace cli {

std::wstring Widen(const std::string& s) {
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
        else { out.push_back(L'\xFFFD'); ++i; continue; }
        if (i + n > s.size()) { out.push_back(L'\xFFFD'); break; }
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) { out.push_back(L'\xFFFD'); ++i; continue; }
        out.push_back(static_cast<wchar_t>(cp));
        i += n;
    }
    return out;
}

std::string Narrow(const std::wstring& w) {
    std::string out;
    for (wchar_t wc : w) {
        uint32_t cp = static_cast<uint32_t>(wc);
        if (cp < 0x80) out.push_back(static_cast<char>(cp));
        else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x110000) {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

const char* ResultText(int32_t code) {
    switch (code) {
    case CUR_SUCCESS: return "success";
    case CUR_FAILURE: return "failed";
    case CUR_CANCELLED: return "cancelled, or the file could not be read or is not a valid firmware file";
    case CUR_FILE_ERROR: return "the firmware file could not be opened or parsed";
    case CUR_NOT_SUPPORTED: return "the firmware does not suit this device";
    case CUR_NO_DEVICE_FOUND: return "no scanner is linked to the base";
    case CUR_USER_CANCELLED: return "cancelled by the user";
    default: return "unknown result";
    }
}

std::string LibraryVersion() {
    Tool tool;
    if (!tool) return "unknown";
    wchar_t buffer[128] = {};
    if (tool->GetSetting(CFS_VERSION, buffer, 127) != CUR_SUCCESS) return "unknown";
    return Narrow(buffer);
}

} // namespace cli
