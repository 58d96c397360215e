// Protocol settings files of any content, loaded through the exported interface on a fresh
// tool with every log level rendered. The loader must answer 0 or 2, and every init string it
// leaves must be a closed list the setter could have accepted.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "plovant03/plovant03.h"

namespace {

const std::filesystem::path& InputPath() {
    static const std::filesystem::path path = [] {
        std::random_device random;
        return std::filesystem::temp_directory_path() /
               ("plovant03_settings_fuzz_" + std::to_string(random()) + ".txt");
    }();
    return path;
}

// The longest list the setter takes: 150 characters, then the NUL of the last string.
constexpr size_t kMaxListLength = 151;
constexpr int32_t kBufferChars = 600;

void CheckInitString(CFlashTool* tool, int32_t type) {
    tool->SetSetting(CFS_INTERFACE, &type, 4);
    wchar_t buffer[kBufferChars];
    if (tool->GetSetting(CFS_FLASH_INITSTRING, buffer, kBufferChars) != CUR_SUCCESS) __builtin_trap();
    size_t at = 0;
    for (;;) {
        while (at < static_cast<size_t>(kBufferChars) && buffer[at])
            ++at;
        if (at >= static_cast<size_t>(kBufferChars) - 1) __builtin_trap();
        ++at;
        if (!buffer[at]) break;
    }
    if (at > kMaxListLength) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path& path = InputPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CFlashTool* tool = CreateFlashTool();
    if (!tool) return 0;
    static const std::wstring logName = L"/dev/null";
    FlashLogSettings log{FLASH_LOG_FILE, logName.c_str(), FLASH_LOG_ALL};
    tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log);

    std::wstring wide = path.wstring();
    int32_t result = tool->SetSetting(CFS_FLASH_PROTOCOL_SETTINGS, &wide[0], 4);
    if (result != CUR_SUCCESS && result != CUR_CANCELLED) __builtin_trap();
    for (int32_t type : {FLASH_INTERFACE_RS232, FLASH_INTERFACE_USB_HID, FLASH_INTERFACE_USB_SERIAL})
        CheckInitString(tool, type);
    DestroyFlashTool(tool);
    return 0;
}
