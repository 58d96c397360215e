// The notice box as a terminal question: the text, then OK or Cancel, read from the
// controlling terminal (or standard input when there is none). With --yes the notice is shown
// and answered OK.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace cli {

class NoticePrompt {
  public:
    explicit NoticePrompt(bool yes);
    ~NoticePrompt();
    NoticePrompt(const NoticePrompt&) = delete;
    NoticePrompt& operator=(const NoticePrompt&) = delete;

    // Installs this prompt as the library's notice handler (process-wide) / removes it.
    void Install();
    void Uninstall();
    // From another thread (Ctrl-C): a question being asked, or asked later, is answered Cancel.
    // True when a question was being asked.
    bool Interrupt();

  private:
    static int32_t Handler(void* context, const wchar_t* text, const wchar_t* title, uint32_t type);
    int32_t Ask(const std::string& text, const std::string& title);

    const bool yes_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> asking_{false};
    bool installed_ = false;
};

// The text wrapped to the width, each line after indent.
std::string Wrap(const std::string& text, size_t width, const std::string& indent);

} // namespace cli
