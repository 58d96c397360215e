/*
 * Builds the JSON objects and lines of the event stream and writes them on standard output. Device
 * and Progress add their port's details and pass on to Emit, which puts the common fields first
 * and prints the line. The one state that changes between calls is the time of each port's last
 * progress event, kept under a mutex.
 */
#include "events.h"
#include "os.h"

#include <cstdio>
#include <ctime>

#include "mocf_shared/sha1.h"
#include "plovant03/plovant03.h"
#include "util.h"

namespace cli {

std::string IsoTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Both parts come from the same instant; the remainder keeps the milliseconds within the
    // second: 1234567890123 ms gives .123.
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    const std::tm utc = UtcTime(seconds);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

Json FileJson(const std::string& path) {
    Json j;
    j["path"] = path;
    std::vector<uint8_t> bytes;
    std::string error;
    // The 2 GiB limit keeps the size within the uint32_t that the hash takes. A file that cannot
    // be read gets a null "sha1" and no "bytes".
    if (ReadWholeFile(path, size_t(1) << 31, &bytes, &error)) {
        CSha1 sha;
        uint8_t digest[20] = {};
        sha.Compute(bytes.data(), static_cast<uint32_t>(bytes.size()), digest);
        j["sha1"] = HexBytes(digest, sizeof digest);
        j["bytes"] = bytes.size();
    } else {
        j["sha1"] = nullptr;
    }
    // The version texts as the library's own query reads them, by the record they come from.
    Json versions = Json::object();
    Tool tool;
    FileVersionInfo info{};
    if (tool && tool->GetFileVersion(Widen(path).c_str(), &info) == CUR_SUCCESS) {
        // strnlen stops at the array's end, so a text that fills its array without a terminating
        // zero is not read past.
        const std::string first(info.firstText, strnlen(info.firstText, sizeof info.firstText));
        const std::string second(info.secondText, strnlen(info.secondText, sizeof info.secondText));
        if (!first.empty()) versions["0x60000001"] = first;
        if (!second.empty()) versions["0x60000000"] = second;
    }
    j["versions"] = versions;
    return j;
}

// An indent of -1 puts the object on one line, and newlines inside strings are escaped, so one
// object stays one line.
std::string JsonLine(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void EventStream::Emit(const std::string& event, const Json& fields) {
    if (!on_) return;
    Json j;
    j["schema"] = kEventSchema;
    j["event"] = event;
    j["time"] = IsoTime();
    // The fields come last, so one named like a common field would replace its value.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        j[it.key()] = it.value();
    Say(stdout, "%s\n", JsonLine(j).c_str());
}

void EventStream::Device(const std::string& event, const std::string& port, const std::string& device,
                         Json fields) {
    if (!on_) return;
    Json j;
    j["port"] = port;
    j["device"] = device;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        j[it.key()] = it.value();
    Emit(event, j);
}

void EventStream::Progress(const std::string& port, const std::string& device, uint32_t bytes,
                           uint32_t total) {
    if (!on_) return;
    {
        // The lock covers only the map and is released before the line is written.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        auto it = lastProgress_.find(port);
        // At 4 a second the gap is 250 ms: of updates at 0, 100 and 260 ms the second is dropped.
        // A port's first update and one with bytes equal to total pass at once.
        if (bytes < total && it != lastProgress_.end() &&
            now - it->second < std::chrono::milliseconds(1000 / kProgressPerSecond))
            return;
        lastProgress_[port] = now;
    }
    Device("progress", port, device, {{"bytes", bytes}, {"total", total}});
}

} // namespace cli
