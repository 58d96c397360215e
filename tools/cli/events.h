// The command's JSON event stream (--json): one object per line on standard output, written
// as things happen, every one with "schema", "event" and "time". The summary is the last line.
// README's "The event stream" is its reference; scripts (the Ansible module) rely on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cli {

using Json = nlohmann::ordered_json;

constexpr int kEventSchema = 1;

// The current time as ISO 8601 UTC with milliseconds: "2027-01-02T22:47:56.123Z".
std::string IsoTime();

// The file's path, SHA-1 (hex) and version texts, as the start and summary events carry them.
Json FileJson(const std::string& path);

class EventStream {
  public:
    // Off: every call does nothing.
    explicit EventStream(bool on) : on_(on) {}
    bool On() const { return on_; }

    // Writes one event line: "schema", "event" and "time" first, then the fields.
    void Emit(const std::string& event, const Json& fields);
    // A device event: "port" and "device" after the common fields.
    void Device(const std::string& event, const std::string& port, const std::string& device, Json fields);
    // Progress of a port's transfer, at most kProgressPerSecond a second (the last one always).
    void Progress(const std::string& port, const std::string& device, uint32_t bytes, uint32_t total);

    static constexpr int kProgressPerSecond = 4;

  private:
    bool on_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> lastProgress_;
};

// The text of a line of the stream: invalid UTF-8 in outside names is replaced, not thrown on.
std::string JsonLine(const Json& j);

} // namespace cli
