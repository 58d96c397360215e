#include "prompt.h"

#include "plovant03/plovant03_linux.h"
#include "prompt_io.h"
#include "util.h"

namespace cli {
namespace {

// Characters past this many are still read up to the line feed but dropped, so the tail of a long
// line is not taken for the next answer.
constexpr size_t kMaxAnswer = 64;
constexpr int kMaxQuestions = 5;

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

} // namespace

// Fills lines greedily, and the width includes the indent. With width 78 and an indent of 2, a
// line of 70 characters still takes a word of 5 (2 + 70 + 1 + 5 = 78), but a word of 6 starts a
// new line. A word too long for the width stands whole on a line of its own.
std::string Wrap(const std::string& text, size_t width, const std::string& indent) {
    std::string out, line;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n'))
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\n')
            ++j;
        if (j == i) break;
        const std::string word = text.substr(i, j - i);
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
            out += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        i = j;
    }
    if (!line.empty()) out += indent + line + "\n";
    return out;
}

NoticePrompt::NoticePrompt(bool yes) : yes_(yes), wake_(OpenWake()) {}

NoticePrompt::~NoticePrompt() {
    Uninstall();
    CloseWake(wake_);
}

void NoticePrompt::Install() {
    Plovant03SetNoticeHandler(&NoticePrompt::Handler, this);
    installed_ = true;
}

void NoticePrompt::Uninstall() {
    if (installed_) Plovant03SetNoticeHandler(nullptr, nullptr);
    installed_ = false;
}

bool NoticePrompt::Interrupt() {
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        interrupted_ = true;
    }
    answered_.notify_all();
    SignalWake(wake_);
    return asking_;
}

int32_t NoticePrompt::Handler(void* context, const wchar_t* text, const wchar_t* title, uint32_t) {
    auto* self = static_cast<NoticePrompt*>(context);
    try {
        return self->Answer(Narrow(text ? text : L""), Narrow(title ? title : L""));
    } catch (...) {
        return PLOVANT03_IDCANCEL; // nothing may cross back into the library
    }
}

int32_t NoticePrompt::Answer(const std::string& text, const std::string& title) {
    {
        std::unique_lock<std::mutex> lock(answerMutex_);
        if (asked_) {
            // Another tool asks, or has asked: its answer holds for the run, a Ctrl-C meanwhile
            // cancels.
            answered_.wait(lock, [this] { return answer_ != 0 || interrupted_; });
            return answer_ != 0 && !interrupted_ ? answer_ : PLOVANT03_IDCANCEL;
        }
        asked_ = true;
    }
    // Called without the mutex, which Interrupt and the other callers need while the question is
    // open.
    int32_t answer = Ask(text, title);
    // A Ctrl-C that arrives after OK was typed but before this test still cancels.
    if (interrupted_) answer = PLOVANT03_IDCANCEL;
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        answer_ = answer;
    }
    answered_.notify_all();
    return answer;
}

int32_t NoticePrompt::Ask(const std::string& text, const std::string& title) {
    const std::string notice =
        "\n" + (title.empty() ? std::string("Notice") : title) + ":\n" + Wrap(text, 78, "  ");
    if (yes_) {
        // A Ctrl-C before this point has already asked for Cancel: --yes does not undo it.
        const bool cancel = interrupted_;
        std::lock_guard<std::mutex> lock(OutputMutex());
        if (beforeWriting_) beforeWriting_();
        std::fprintf(yesOut_, "%s  %s\n\n", notice.c_str(),
                     cancel ? "Answered Cancel (interrupted before the answer)." : "Answered OK (--yes).");
        std::fflush(yesOut_);
        return cancel ? PLOVANT03_IDCANCEL : PLOVANT03_IDOK;
    }
    QuestionChannel channel(wake_);
    int32_t answer = PLOVANT03_IDCANCEL;
    std::string reason;
    asking_ = true;
    {
        std::lock_guard<std::mutex> lock(OutputMutex());
        if (beforeWriting_) beforeWriting_();
        std::fflush(stdout);
        channel.Write(notice + "\n");
    }
    for (int asked = 0; asked < kMaxQuestions; ++asked) {
        channel.Write("Go on with the flash? Type OK or Cancel [ok/cancel]: ");
        std::string line;
        const QuestionChannel::Got got =
            interrupted_ ? QuestionChannel::Got::Woken : channel.ReadLine(&line, kMaxAnswer, interrupted_);
        const bool ended = got == QuestionChannel::Got::Ended;
        if (interrupted_) {
            reason = "interrupted";
            break;
        }
        const std::string word = Lower(Trim(line));
        if (word == "ok" || word == "o" || word == "yes" || word == "y") {
            answer = PLOVANT03_IDOK;
            break;
        }
        if (word == "cancel" || word == "c" || word == "no" || word == "n") break;
        if (ended) {
            reason = channel.OwnTerminal() ? "the terminal closed"
                                           : "no answer on standard input (--yes answers OK)";
            break;
        }
        channel.Write("Please type ok or cancel.\n");
    }
    channel.Write(answer == PLOVANT03_IDOK
                      ? "Answered OK.\n\n"
                      : "Answered Cancel" + (reason.empty() ? "" : " (" + reason + ")") + ".\n\n");
    asking_ = false;
    return answer;
}

} // namespace cli
