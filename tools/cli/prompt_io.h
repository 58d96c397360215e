// Where the notice question is asked and its answer read: the terminal itself when there is
// one, so that piped input cannot answer by accident, standard error and input otherwise. A
// read waits until a line, the end of the input, or a wake from another thread (Ctrl-C).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// A wake for a question being asked; -1 when none could be made (a read then waits for input).
std::intptr_t OpenWake();
void SignalWake(std::intptr_t wake);
void CloseWake(std::intptr_t wake);

class QuestionChannel {
  public:
    explicit QuestionChannel(std::intptr_t wake);
    ~QuestionChannel();
    QuestionChannel(const QuestionChannel&) = delete;
    QuestionChannel& operator=(const QuestionChannel&) = delete;

    bool OwnTerminal() const { return own_; }
    void Write(const std::string& text);
    enum class Got { Line, Ended, Woken };
    // One line without its line feed, at most max bytes kept; Ended leaves what came before the end.
    Got ReadLine(std::string* line, size_t max, const std::atomic<bool>& interrupted);

  private:
    std::intptr_t in_ = -1, out_ = -1, wake_ = -1;
    bool own_ = false;
};

} // namespace cli
