// A tool whose log goes to a file in a fresh temporary directory. NewLog() returns what the
// log has written since its last call, so a test can look at one operation's lines.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "plovant03/plovant03.h"

class LoggedTool {
  public:
    LoggedTool(const std::string& dirPrefix, int32_t level) {
        std::random_device random;
        m_dir = std::filesystem::temp_directory_path() / (dirPrefix + std::to_string(random()));
        std::filesystem::create_directories(m_dir);
        m_logPath = (m_dir / "tool.log").wstring();
        m_tool = CreateFlashTool();
        if (!m_tool) return;
        FlashLogSettings log{FLASH_LOG_FILE, m_logPath.c_str(), level};
        m_configured = m_tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log) == CUR_SUCCESS;
        NewLog();
    }
    ~LoggedTool() {
        DestroyFlashTool(m_tool);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    LoggedTool(const LoggedTool&) = delete;
    LoggedTool& operator=(const LoggedTool&) = delete;

    // The tool exists and its log settings were taken.
    bool Ready() const { return m_tool && m_configured; }
    CFlashTool* Tool() const { return m_tool; }
    const std::filesystem::path& Dir() const { return m_dir; }
    std::filesystem::path LogPath() const { return m_dir / "tool.log"; }

    // Everything logged so far.
    std::string LogText() const {
        std::ifstream in(LogPath(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string NewLog() {
        const std::string all = LogText();
        std::string fresh = all.substr(m_seen < all.size() ? m_seen : all.size());
        m_seen = all.size();
        return fresh;
    }

  private:
    std::filesystem::path m_dir;
    std::wstring m_logPath;
    CFlashTool* m_tool = nullptr;
    bool m_configured = false;
    size_t m_seen = 0;
};
