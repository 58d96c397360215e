// The notice box as a terminal question: the text, then OK or Cancel, read from the
// controlling terminal (or standard input when there is none). With --yes the notice is shown
// and answered OK. The question is asked once per run: with several tools flashing, the first
// to reach it asks, the others wait for that answer and take it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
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
    // From another thread (Ctrl-C): a question being asked, or asked later, is answered Cancel,
    // also with --yes. True when a question was being asked.
    bool Interrupt();
    // Runs under the output lock before the notice is written (a display moves out of the way).
    void BeforeWriting(std::function<void()> hook) { beforeWriting_ = std::move(hook); }
    // Where the notice goes with --yes (standard output unless told otherwise).
    void YesOutput(std::FILE* out) { yesOut_ = out; }

  private:
    static int32_t Handler(void* context, const wchar_t* text, const wchar_t* title, uint32_t type);
    int32_t Answer(const std::string& text, const std::string& title);
    int32_t Ask(const std::string& text, const std::string& title);

    const bool yes_;
    std::intptr_t wake_ = -1; // wakes a question being asked (prompt_io.h)
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> asking_{false};
    bool installed_ = false;
    std::function<void()> beforeWriting_;
    std::FILE* yesOut_ = stdout;
    std::mutex answerMutex_;
    std::condition_variable answered_;
    bool asked_ = false; // someone is asking or has asked
    int32_t answer_ = 0; // 0 until answered
};

// The text wrapped to the width, each line after indent.
std::string Wrap(const std::string& text, size_t width, const std::string& indent);

} // namespace cli
