// What a dialogue test needs around a memory channel, and nothing of a platform: a device that
// answers what the host writes, a log kept as text, and a notice box that records what it shows.
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "dialogue/identify.h"
#include "log/log.h"
#include "platform/host_ui.h"
#include "support/memory_channel.h"

namespace testsupport {

// The channel policies of the two links, as identification and the gate see them: a byte
// stream whose device is asked for each piece of a reply, and whole reports with the reports
// still pending drained after an exchange.
inline constexpr ChannelPolicy kStreamDialogue{true, false, false};
inline constexpr ChannelPolicy kReportDialogue{false, true, true};

// A device end that answers: each time the host writes exactly a rule's bytes (empty: any
// write), the next unused rule for them queues its reply, due delayMs later.
class AnsweringDevice final : public MemoryDevice {
  public:
    void Reply(const std::string& onWrite, const std::string& bytes, uint32_t delayMs = 0) {
        m_rules.push_back({onWrite, bytes, delayMs, false});
    }
    // Bytes due at a time, whatever the host writes.
    void Feed(const std::string& bytes, uint64_t atMs) { m_out.Queue(bytes, atMs); }
    std::vector<std::string> writes; // every write, in order

    bool Take(const uint8_t* bytes, size_t n, uint64_t nowMs) override {
        const std::string written(reinterpret_cast<const char*>(bytes), n);
        writes.push_back(written);
        for (Rule& r : m_rules) {
            if (r.used || (!r.onWrite.empty() && r.onWrite != written)) continue;
            r.used = true;
            m_out.Queue(r.bytes, nowMs + r.delayMs);
            break;
        }
        return true;
    }
    bool Give(uint64_t nowMs, uint8_t* byte) override { return m_out.Give(nowMs, byte); }
    uint64_t NextReady() const override { return m_out.NextReady(); }
    void Purge(uint64_t nowMs) override { m_out.Purge(nowMs); }

  private:
    struct Rule {
        std::string onWrite, bytes;
        uint32_t delayMs;
        bool used;
    };
    std::vector<Rule> m_rules;
    ScriptedDevice m_out;
};

// A log whose lines are kept as text.
class TextLog {
  public:
    TextLog() {
        log.m_levelMask = LOG_INFO | LOG_ERROR | LOG_DETAIL;
        log.m_sink = &m_text;
        log.m_writer = [](void* sink, const wchar_t* format, va_list args) {
            *static_cast<std::wstring*>(sink) += FormatWideV(format, args);
        };
    }
    TextLog(const TextLog&) = delete;
    TextLog& operator=(const TextLog&) = delete;
    ~TextLog() { log.m_writer = nullptr; }
    std::string Text() const { return NarrowUtf8(m_text); }
    bool Has(const std::string& line) const { return Text().find(line) != std::string::npos; }

    Log log;

  private:
    std::wstring m_text;
};

// A notice box that records each notice and answers as told (then with defaultAnswer).
class NoticeBox final : public plat::HostUi {
  public:
    std::vector<std::wstring> texts, titles;
    std::vector<uint32_t> types;
    std::deque<int> answers;
    int defaultAnswer = plat::kIdOk;

    int MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) override {
        texts.emplace_back(text ? text : L"");
        titles.emplace_back(title ? title : L"");
        types.push_back(type);
        if (answers.empty()) return defaultAnswer;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void DebugOutput(const wchar_t*) override {}
    void DebugOutputA(const char*) override {}
    std::FILE* OpenConsole(const wchar_t*, int) override { return nullptr; }
    [[noreturn]] void FatalExit(int) override { std::abort(); }
};

// A dialogue on a memory channel: the device, the channel, the log, the notice box and the
// host's cancel request.
struct DialogueBench {
    explicit DialogueBench(const ChannelPolicy& policy, uint32_t responseTimeoutMs = 500)
        : channel(device, policy) {
        env.log = &log.log;
        log.log.m_clock = &channel.Clock(); // the event lines' time
        env.responseTimeoutMs = responseTimeoutMs;
        env.cancel = &cancel;
        env.ui = &notices;
    }
    AnsweringDevice device;
    MemoryChannel channel;
    TextLog log;
    NoticeBox notices;
    volatile int32_t cancel = 0;
    DialogueEnv env;
};

} // namespace testsupport
