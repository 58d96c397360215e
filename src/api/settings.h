// The setting dispatcher behind SetSetting and GetSetting, and the settings-file loader.
#pragma once

#include <cstdint>

struct CFlashContext;

enum class SettingDirection { Set, Get };

int32_t DispatchSetting(CFlashContext* ctx, SettingDirection direction, uint32_t id, void* value,
                        int32_t size);
// Loads a NAME:VALUE protocol settings file. 0, 1 (bad extension) or 2.
int32_t LoadSettingsFile(CFlashContext* ctx, const wchar_t* path);
