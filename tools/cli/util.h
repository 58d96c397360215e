// Small helpers shared by the commands.
#pragma once

#include <cstdint>
#include <string>

#include "plovant03/plovant03.h"

namespace cli {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// What a result code means, in words.
const char* ResultText(int32_t code);

// Owns one CFlashTool.
class Tool {
public:
    Tool() : m_tool(CreateFlashTool()) {}
    ~Tool() { DestroyFlashTool(m_tool); }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;
    CFlashTool* operator->() const { return m_tool; }
    explicit operator bool() const { return m_tool != nullptr; }
    CFlashTool* get() const { return m_tool; }

private:
    CFlashTool* m_tool;
};

std::string LibraryVersion();

} // namespace cli
