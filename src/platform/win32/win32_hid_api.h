// The system calls behind the HID backend (SetupAPI, hid.dll, overlapped file I/O), as a table
// of function pointers. The default table is the system's own; a test installs one of its own
// to play a device the system does not have, and win32_hid.cpp goes on making exactly the
// calls it makes on Windows.
#pragma once

#include "platform/win32/win32_platform.h"

extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <string>
#include <vector>

namespace plat {
namespace win32 {

struct HidApi {
    decltype(&::HidD_GetHidGuid) GetHidGuid;
    decltype(&::SetupDiGetClassDevsW) GetClassDevs;
    decltype(&::SetupDiEnumDeviceInterfaces) EnumDeviceInterfaces;
    decltype(&::SetupDiGetDeviceInterfaceDetailW) GetDeviceInterfaceDetail;
    decltype(&::SetupDiDestroyDeviceInfoList) DestroyDeviceInfoList;

    decltype(&::CreateFileW) CreateFileW;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::HidD_GetAttributes) GetAttributes;
    decltype(&::HidD_GetPreparsedData) GetPreparsedData;
    decltype(&::HidP_GetCaps) GetCaps;
    decltype(&::HidD_FreePreparsedData) FreePreparsedData;
    decltype(&::HidD_SetNumInputBuffers) SetNumInputBuffers;
    decltype(&::HidD_SetFeature) SetFeature;
    decltype(&::HidD_GetSerialNumberString) GetSerialNumberString;

    decltype(&::ReadFile) ReadFile;
    decltype(&::WriteFile) WriteFile;
    decltype(&::GetOverlappedResult) GetOverlappedResult;
    decltype(&::WaitForSingleObject) WaitForSingleObject;
    decltype(&::CancelIo) CancelIo;
    decltype(&::CreateEventW) CreateEventW;
    decltype(&::ResetEvent) ResetEvent;
    decltype(&::PurgeComm) PurgeComm;
    decltype(&::FlushFileBuffers) FlushFileBuffers;
};

// The system's calls.
const HidApi& SystemHidApi();
// Installs a table (null: the system's again); returns the one in force before. Set it while
// no HID handle is open.
const HidApi* SetHidApi(const HidApi* api);

// The device paths of the HID collections present (SetupAPI's device interfaces of the HID
// class), in the order SetupAPI lists them.
std::vector<std::wstring> HidInterfacePaths();

} // namespace win32
} // namespace plat
