#include "scenario.h"

#include <cmath>
#include <functional>
#include <map>

#include "json.h"
#include "util.h"

namespace cli {
namespace {

constexpr size_t kMaxScenarioBytes = 64 * 1024;
constexpr size_t kMaxLinked = 8;
constexpr size_t kMaxBlockList = 1024;
constexpr uint32_t kMaxDelayMs = 600000;

class Reader {
  public:
    Reader(const std::string& path, std::string* error) : path_(path), error_(error) {}

    bool Fail(const JsonValue& at, const std::string& what) {
        *error_ = "scenario " + path_ + ", line " + std::to_string(at.line) + ", column " +
                  std::to_string(at.column) + ": " + what + ".";
        return false;
    }

    bool Object(const JsonValue& v, const std::string& name) {
        return v.kind == JsonValue::Kind::Object || Fail(v, name + " must be an object");
    }
    bool Bool(const JsonValue& v, const std::string& name, bool* out) {
        if (v.kind != JsonValue::Kind::Bool) return Fail(v, name + " must be true or false");
        *out = v.boolean;
        return true;
    }
    bool Uint(const JsonValue& v, const std::string& name, uint32_t max, uint32_t* out) {
        if (v.kind != JsonValue::Kind::Number || !v.integral || v.number < 0 || v.number > max)
            return Fail(v, name + " must be a whole number from 0 to " + std::to_string(max));
        *out = static_cast<uint32_t>(v.number);
        return true;
    }
    bool String(const JsonValue& v, const std::string& name, size_t maxLength, std::string* out) {
        if (v.kind != JsonValue::Kind::String) return Fail(v, name + " must be a string");
        if (v.string.empty() || v.string.size() > maxLength)
            return Fail(v, name + " must have 1 to " + std::to_string(maxLength) + " characters");
        for (unsigned char c : v.string)
            if (c < 0x20 || c >= 0x7F) return Fail(v, name + " must be printable ASCII");
        *out = v.string;
        return true;
    }
    bool FlashType(const JsonValue& v, const std::string& name, int* out) {
        uint32_t t = 0;
        if (!Uint(v, name, 5, &t)) return false;
        if (t != 3 && t != 5) return Fail(v, name + " must be 3 or 5");
        *out = static_cast<int>(t);
        return true;
    }
    bool UintList(const JsonValue& v, const std::string& name, std::vector<uint32_t>* out) {
        if (v.kind != JsonValue::Kind::Array) return Fail(v, name + " must be a list of block numbers");
        if (v.items.size() > kMaxBlockList) return Fail(v, name + " holds too many numbers");
        out->clear();
        for (const auto& item : v.items) {
            uint32_t n = 0;
            if (!Uint(item, name + " entries", 0xFFFFFFFFu, &n)) return false;
            out->push_back(n);
        }
        return true;
    }
    bool StringList(const JsonValue& v, const std::string& name, std::vector<std::string>* out) {
        if (v.kind != JsonValue::Kind::Array) return Fail(v, name + " must be a list of strings");
        if (v.items.size() > 64) return Fail(v, name + " holds too many strings");
        out->clear();
        for (const auto& item : v.items) {
            std::string s;
            if (!String(item, name + " entries", 64, &s)) return false;
            out->push_back(s);
        }
        return true;
    }

    using Field = std::function<bool(const JsonValue&)>;
    // Every member must be a known key.
    bool Members(const JsonValue& object, const std::string& where,
                 const std::map<std::string, Field>& fields) {
        for (const auto& m : object.members) {
            auto it = fields.find(m.first);
            if (it == fields.end()) {
                std::string known;
                for (const auto& f : fields)
                    known += (known.empty() ? "" : ", ") + f.first;
                return Fail(m.second,
                            "unknown key \"" + m.first + "\" in " + where + " (known: " + known + ")");
            }
            if (!it->second(m.second)) return false;
        }
        return true;
    }

  private:
    std::string path_;
    std::string* error_;
};

bool ReadFaults(Reader& r, const JsonValue& v, sim::Faults* f) {
    if (!r.Object(v, "faults")) return false;
    auto flag = [&](const char* name, bool* out) {
        return std::make_pair(std::string(name), Reader::Field([&r, name, out](const JsonValue& x) {
                                  return r.Bool(x, name, out);
                              }));
    };
    auto number = [&](const char* name, uint32_t max, uint32_t* out) {
        return std::make_pair(std::string(name), Reader::Field([&r, name, max, out](const JsonValue& x) {
                                  return r.Uint(x, name, max, out);
                              }));
    };
    std::map<std::string, Reader::Field> fields = {
        {"nakBlocks", [&](const JsonValue& x) { return r.UintList(x, "nakBlocks", &f->nakBlocks); }},
        {"silentBlocks", [&](const JsonValue& x) { return r.UintList(x, "silentBlocks", &f->silentBlocks); }},
        {"silentCommands",
         [&](const JsonValue& x) { return r.StringList(x, "silentCommands", &f->silentCommands); }},
        {"storage",
         [&](const JsonValue& x) {
             std::string s;
             if (!r.String(x, "storage", 16, &s)) return false;
             if (s == "ack")
                 f->storage = sim::StorageReply::Ack;
             else if (s == "nak")
                 f->storage = sim::StorageReply::Nak;
             else if (s == "silent")
                 f->storage = sim::StorageReply::Silent;
             else
                 return r.Fail(x, "storage must be \"ack\", \"nak\" or \"silent\"");
             return true;
         }},
        number("nakTimes", 1000, &f->nakTimes),
        number("escAtBlock", 0xFFFFFFFFu, &f->escAtBlock),
        flag("noReady", &f->noReady),
        flag("escInsteadOfReady", &f->escInsteadOfReady),
        flag("nakHeader", &f->nakHeader),
        flag("escAtAnnouncement", &f->escAtAnnouncement),
        flag("escAtHeader", &f->escAtHeader),
        flag("nakFirstEot", &f->nakFirstEot),
        flag("silentEot", &f->silentEot),
        flag("noAckCompid", &f->noAckCompid),
        flag("pinfoRefused", &f->pinfoRefused),
        flag("silentPinfo", &f->silentPinfo),
        flag("qorbBefore", &f->qorbBefore),
        flag("qorbAfter", &f->qorbAfter),
        flag("nakAfterTransfer", &f->nakAfterTransfer),
        flag("neverReturns", &f->neverReturns),
        flag("newNameAfterReboot", &f->newNameAfterReboot),
        flag("noBtAcm1Ack", &f->noBtAcm1Ack),
    };
    return r.Members(v, "faults", fields);
}

bool ReadLinked(Reader& r, const JsonValue& v, std::vector<sim::LinkedScanner>* out) {
    if (v.kind != JsonValue::Kind::Array) return r.Fail(v, "linked must be a list of scanners");
    if (v.items.size() > kMaxLinked)
        return r.Fail(v, "linked holds more than " + std::to_string(kMaxLinked) + " scanners");
    out->clear();
    for (const auto& item : v.items) {
        if (!r.Object(item, "each linked scanner")) return false;
        sim::LinkedScanner s;
        bool haveId = false;
        std::map<std::string, Reader::Field> fields = {
            {"compatId",
             [&](const JsonValue& x) {
                 haveId = true;
                 return r.Uint(x, "compatId", 0xFFFFFFFFu, &s.compatId);
             }},
            {"productName",
             [&](const JsonValue& x) { return r.String(x, "productName", 63, &s.productName); }},
            {"flashType", [&](const JsonValue& x) { return r.FlashType(x, "flashType", &s.flashType); }},
        };
        if (!r.Members(item, "a linked scanner", fields)) return false;
        if (!haveId) return r.Fail(item, "a linked scanner needs its compatId");
        out->push_back(s);
    }
    return true;
}

} // namespace

bool ParseScenario(const std::string& text, const std::string& path, Scenario* out, std::string* error) {
    JsonValue root;
    JsonLimits limits;
    limits.maxBytes = kMaxScenarioBytes;
    std::string jsonError;
    if (!ParseJson(text, &root, &jsonError, limits)) {
        *error = "scenario " + path + " is not valid JSON: " + jsonError + ".";
        return false;
    }
    Reader r(path, error);
    if (!r.Object(root, "the scenario")) return false;
    Scenario s;
    sim::ScannerConfig& c = s.config;
    std::map<std::string, Reader::Field> fields = {
        {"kind",
         [&](const JsonValue& x) {
             std::string kind;
             if (!r.String(x, "kind", 16, &kind)) return false;
             if (kind == "corded")
                 c.kind = sim::DeviceKind::CordedScanner;
             else if (kind == "base")
                 c.kind = sim::DeviceKind::CordlessBase;
             else
                 return r.Fail(x, "kind must be \"corded\" or \"base\"");
             return true;
         }},
        {"flashType", [&](const JsonValue& x) { return r.FlashType(x, "flashType", &c.flashType); }},
        {"productName", [&](const JsonValue& x) { return r.String(x, "productName", 63, &c.productName); }},
        {"compatId", [&](const JsonValue& x) { return r.Uint(x, "compatId", 0xFFFFFFFFu, &c.compatId); }},
        {"linked", [&](const JsonValue& x) { return ReadLinked(r, x, &c.linked); }},
        {"rebootDelayMs",
         [&](const JsonValue& x) { return r.Uint(x, "rebootDelayMs", kMaxDelayMs, &c.rebootDelayMs); }},
        {"storeDelayMs",
         [&](const JsonValue& x) { return r.Uint(x, "storeDelayMs", kMaxDelayMs, &c.storeDelayMs); }},
        {"relinkDelayMs",
         [&](const JsonValue& x) { return r.Uint(x, "relinkDelayMs", kMaxDelayMs, &c.relinkDelayMs); }},
        {"replyDelayMs",
         [&](const JsonValue& x) { return r.Uint(x, "replyDelayMs", 10000, &c.replyDelayMs); }},
        {"lineBaud", [&](const JsonValue& x) { return r.Uint(x, "lineBaud", 4000000, &s.lineBaud); }},
        {"baudAfterReboot",
         [&](const JsonValue& x) { return r.Uint(x, "baudAfterReboot", 4000000, &c.ownLine.baud); }},
        {"faults", [&](const JsonValue& x) { return ReadFaults(r, x, &c.faults); }},
    };
    if (!r.Members(root, "the scenario", fields)) return false;
    if (c.kind == sim::DeviceKind::CordedScanner && !c.linked.empty())
        return r.Fail(*root.Find("linked"), "only a base (\"kind\": \"base\") has linked scanners");
    *out = std::move(s);
    return true;
}

bool LoadScenario(const std::string& path, Scenario* out, std::string* error) {
    std::vector<uint8_t> bytes;
    std::string readError;
    if (!ReadWholeFile(path, kMaxScenarioBytes, &bytes, &readError)) {
        *error = "scenario: " + readError;
        return false;
    }
    return ParseScenario(std::string(bytes.begin(), bytes.end()), path, out, error);
}

} // namespace cli
