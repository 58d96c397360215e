#include "progress.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "plovant03/plovant03.h"
#include "util.h"

namespace cli {
namespace {

int TerminalWidth(std::FILE* out) {
    winsize ws{};
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
    return 80;
}

} // namespace

Progress::Progress(std::FILE* out) : out_(out), tty_(isatty(fileno(out)) == 1) {}

double Progress::Rate(uint32_t sent) const {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (seconds < 0.001 || sent <= startBytes_) return 0;
    return (sent - startBytes_) / seconds;
}

void Progress::Bytes(uint32_t sent, uint32_t total) {
    if (!started_ || sent < startBytes_ || total != lastTotal_) {
        // The first report of a transfer: its block took the time before it, which we did not see.
        started_ = true;
        start_ = Clock::now();
        startBytes_ = sent;
        lastTotal_ = total;
        nextStep_ = 10;
    }
    Draw(sent, total, sent >= total);
}

void Progress::Draw(uint32_t sent, uint32_t total, bool force) {
    const double fraction = total ? std::min(1.0, double(sent) / total) : 1.0;
    const int percent = static_cast<int>(fraction * 100);
    const double rate = Rate(sent);
    std::string left = "--:--";
    if (sent >= total)
        left = "0:00";
    else if (rate > 0)
        left = cli::Clock((total - sent) / rate);
    const std::string rateText = rate > 0 ? HumanBytes(rate) + "/s" : "-- B/s";

    std::lock_guard<std::mutex> lock(OutputMutex());
    if (!tty_) {
        if (percent < nextStep_ && !(force && nextStep_ <= 100)) return;
        while (nextStep_ <= percent)
            nextStep_ += 10;
        if (force) nextStep_ = 110;
        std::fprintf(out_, "progress: %3d%%  %u of %u bytes  %s  %s left\n", percent, sent, total,
                     rateText.c_str(), left.c_str());
        std::fflush(out_);
        return;
    }
    const auto now = Clock::now();
    if (!force && barShown_ && now - lastDraw_ < std::chrono::milliseconds(80)) return;
    lastDraw_ = now;
    char tail[128];
    std::snprintf(tail, sizeof tail, " %3d%%  %s / %s  %s  %s left", percent, HumanBytes(sent).c_str(),
                  HumanBytes(total).c_str(), rateText.c_str(), left.c_str());
    const int width = TerminalWidth(out_);
    // A narrow terminal keeps the percentage only, so that the line never wraps.
    if (static_cast<int>(std::strlen(tail)) + 14 > width) std::snprintf(tail, sizeof tail, " %3d%%", percent);
    const int barWidth = std::max(10, std::min(40, width - 4 - static_cast<int>(std::strlen(tail))));
    const int filled = static_cast<int>(fraction * barWidth);
    std::string line = "\r[" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]" + tail;
    line += "\x1b[K"; // clear what a longer earlier line left
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    barShown_ = true;
}

void Progress::Break() {
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (barShown_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        barShown_ = false;
    }
}

void Progress::Storage(int32_t status) {
    storage_ = status;
    Break();
    const char* text = status == FLASH_STORAGE_STORED    ? "the scanner reports the image stored."
                       : status == FLASH_STORAGE_REFUSED ? "the scanner refused the image after storing it."
                       : status == FLASH_STORAGE_SILENT  ? "the scanner did not answer while storing."
                                                         : "an unknown storage status.";
    Say(out_, "Storage: %s\n", text);
}

} // namespace cli
