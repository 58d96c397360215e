#include "progress.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "os.h"
#include "plovant03/plovant03.h"
#include "util.h"

namespace cli {

Progress::Progress(std::FILE* out) : out_(out), tty_(IsTerminal(out)) {}

// Returns 0 for "not known yet". Bytes sent before the first report are left out because their
// time was not measured: a start at 1000 and 5000 sent two seconds later give 2000 bytes per
// second.
double Progress::Rate(uint32_t sent) const {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (seconds < 0.001 || sent <= startBytes_) return 0;
    return (sent - startBytes_) / seconds;
}

void Progress::Bytes(uint32_t sent, uint32_t total) {
    // A new transfer is recognised by a different total or by a count below the first one
    // reported; the clock and the percentage steps then restart.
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
    const int width = TerminalColumns(out_);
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

// Clearing barShown_ makes the next Draw put up a new bar without waiting for the time limit. Off
// a terminal the flag is never set, and this does nothing.
void Progress::Break() {
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (barShown_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        barShown_ = false;
    }
}

void Progress::Status(const std::string& text) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (!tty_) {
        std::fprintf(out_, "%s\n", text.c_str());
        std::fflush(out_);
        return;
    }
    const std::string line = "\r" + text.substr(0, static_cast<size_t>(TerminalColumns(out_) - 1)) + "\x1b[K";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    barShown_ = true;
}

void Progress::Storage(int32_t status) {
    storage_ = status;
    // Ends the bar's line before the message; Break has released the mutex again when Say runs.
    Break();
    const char* text = status == FLASH_STORAGE_STORED    ? "the scanner reports the image stored."
                       : status == FLASH_STORAGE_REFUSED ? "the scanner refused the image after storing it."
                       : status == FLASH_STORAGE_SILENT  ? "the scanner did not answer while storing."
                                                         : "an unknown storage status.";
    Say(out_, "Storage: %s\n", text);
}

} // namespace cli

namespace cli {

Board::Board(std::FILE* out, const std::vector<std::string>& names) : out_(out), tty_(IsTerminal(out)) {
    for (const std::string& name : names) {
        Row row;
        row.name = name;
        nameWidth_ = std::max(nameWidth_, name.size());
        rows_.push_back(row);
    }
    nameWidth_ = std::min<size_t>(nameWidth_, 32);
}

std::string Board::Line(const Row& row, int width) const {
    // Keeps the end of a long name: 40 characters at a width of 32 become "..." plus the last 29.
    // Shorter names are padded so that the bars line up.
    std::string name = row.name.size() > nameWidth_
                           ? "..." + row.name.substr(row.name.size() - nameWidth_ + 3)
                           : row.name + std::string(nameWidth_ - row.name.size(), ' ');
    std::string line = name + "  ";
    // Rows that are not sending show their state text in place of a bar, which also keeps a total
    // of 0 away from the division below.
    if (row.total == 0 || row.state != "sending")
        return (line + row.state).substr(0, static_cast<size_t>(width - 1));
    const double fraction = std::min(1.0, double(row.sent) / row.total);
    const double seconds = std::chrono::duration<double>(Clock::now() - row.start).count();
    const double rate =
        seconds > 0.001 && row.sent > row.startBytes ? (row.sent - row.startBytes) / seconds : 0;
    char tail[96];
    std::snprintf(tail, sizeof tail, " %3d%%  %s / %s  %s", static_cast<int>(fraction * 100),
                  HumanBytes(row.sent).c_str(), HumanBytes(row.total).c_str(),
                  rate > 0 ? (HumanBytes(rate) + "/s").c_str() : "-- B/s");
    // Reserves the two brackets and one spare column. With width 80, a line of 14 and a tail of
    // 40, 23 columns remain for the bar; under 5 it is left out.
    const int room = width - 1 - static_cast<int>(line.size()) - static_cast<int>(std::strlen(tail)) - 2;
    const int barWidth = std::max(0, std::min(30, room));
    if (barWidth >= 5) {
        const int filled = static_cast<int>(fraction * barWidth);
        line += "[" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]";
    }
    line += tail;
    // The cut matters to DrawLocked, which counts one screen line per row when it moves the cursor
    // back up.
    return line.substr(0, static_cast<size_t>(width - 1));
}

void Board::DrawLocked(bool force) {
    const auto now = Clock::now();
    if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const int width = TerminalColumns(out_);
    std::string text;
    if (drawn_) text += "\r\x1b[" + std::to_string(rows_.size()) + "A";
    for (const Row& row : rows_)
        text += "\r" + Line(row, width) + "\x1b[K\n";
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
    drawn_ = true;
}

void Board::Bytes(size_t row, uint32_t sent, uint32_t total) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (row >= rows_.size()) return;
    Row& r = rows_[row];
    // Must run before r.total is updated, since a changed total is one sign of a new transfer on
    // this row.
    if (!r.started || sent < r.startBytes || total != r.total) {
        r.started = true;
        r.start = Clock::now();
        r.startBytes = sent;
        r.nextStep = 10;
    }
    r.sent = sent;
    r.total = total;
    // Switching from another state to sending is drawn at once, without waiting for the time
    // limit.
    const bool changed = r.state != "sending";
    r.state = "sending";
    if (tty_) {
        DrawLocked(changed || sent >= total);
        return;
    }
    const int percent = total ? static_cast<int>(std::min(1.0, double(sent) / total) * 100) : 100;
    if (percent < r.nextStep && !(sent >= total && r.nextStep <= 100)) return;
    while (r.nextStep <= percent)
        r.nextStep += 10;
    if (sent >= total) r.nextStep = 110;
    std::fprintf(out_, "%s: progress: %3d%%  %u of %u bytes\n", r.name.c_str(), percent, sent, total);
    std::fflush(out_);
}

// An unchanged text returns early, so off a terminal the same state is not printed twice in a row.
void Board::State(size_t row, const std::string& text) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (row >= rows_.size() || rows_[row].state == text) return;
    rows_[row].state = text;
    if (tty_) {
        DrawLocked(true);
        return;
    }
    std::fprintf(out_, "%s: %s\n", rows_[row].name.c_str(), text.c_str());
    std::fflush(out_);
}

void Board::Finish() {
    std::lock_guard<std::mutex> lock(OutputMutex());
    // Shows the values that the time limit may have held back. Elsewhere the lines are already
    // printed, so nothing is added.
    if (tty_) DrawLocked(true);
}

} // namespace cli
