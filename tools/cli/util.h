// Small helpers shared by the commands.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "plovant03/plovant03.h"

namespace cli {

// Exit status of a command line the command cannot use (distinct from every result code).
constexpr int kUsageExit = 64;

// Names and texts between the command line's bytes and the library's wide text: lossless in
// both directions, whatever the encoding (bytes that are not UTF-8 travel as U+DC80 to U+DCFF).
std::wstring Widen(const std::string& bytes);
std::string Narrow(const std::wstring& wide);

// What a result code means, in words (any operation), and what it means after a flash.
const char* ResultText(int32_t code);
const char* ResultName(int32_t code);
const char* FlashResultText(int32_t code);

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

// One lock for everything written to the terminal by more than one thread (the progress bar
// on the flashing thread, the Ctrl-C messages on the signal thread).
std::mutex& OutputMutex();
// printf to a stream under OutputMutex, flushed.
#if defined(__MINGW32__)
#define CLI_PRINTF_LIKE gnu_printf // the C99 printf of __USE_MINGW_ANSI_STDIO
#else
#define CLI_PRINTF_LIKE printf
#endif
void Say(std::FILE* stream, const char* format, ...) __attribute__((format(CLI_PRINTF_LIKE, 2, 3)));

// "1, 100" / "none".
std::string JoinIds(const std::vector<uint32_t>& ids);
std::string HexBytes(const uint8_t* data, size_t n);
// 65536 -> "64.0 KiB".
std::string HumanBytes(double bytes);
// Seconds as "1:05" or "1:02:03".
std::string Clock(double seconds);
// Reads a whole regular file of at most maxBytes, never waiting on a FIFO; false with a
// sentence in *error.
bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* out, std::string* error);

} // namespace cli
