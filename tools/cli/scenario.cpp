#include "scenario.h"

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util.h"

namespace cli {
namespace {

constexpr size_t kMaxScenarioBytes = 64 * 1024;
constexpr size_t kMaxLinked = 8;
constexpr size_t kMaxBlockList = 1024;
constexpr uint32_t kMaxDelayMs = 600000;
// Counts open containers, the outermost included: a ninth one inside eight is refused.
constexpr int kMaxDepth = 8;
constexpr size_t kMaxString = 1024;
constexpr size_t kMaxItems = 1024;

using Json = nlohmann::json;

// A parsed value with where it starts, so that errors about it can say its line and column.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    bool integral = false; // an integer written without fraction or exponent
    bool negative = false;
    uint64_t whole = 0;
    std::string string;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members; // in file order
    size_t offset = 0;                                      // of the value's first byte

    // Returns null for an absent key. The pointer leads into this value's own list, so it lasts
    // only as long as that list is unchanged.
    const JsonValue* Find(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
};

// "line L, column C" of a byte offset.
std::string Where(const std::string& text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t k = 0; k < offset && k < text.size(); ++k) {
        if (text[k] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Builds JsonValues from the library's parser. The stream's read position is the end of the
// token just parsed (plus one byte of look-ahead after a number), from which the start of the
// value is found.
class TreeBuilder : public nlohmann::json_sax<Json> {
  public:
    TreeBuilder(const std::string& text, std::istringstream& in) : text_(text), in_(in) {}

    bool null() override { return Put(JsonValue{}, WordStart()); }
    bool boolean(bool b) override {
        JsonValue v;
        v.kind = JsonValue::Kind::Bool;
        v.boolean = b;
        return Put(std::move(v), WordStart());
    }
    bool number_integer(number_integer_t n) override {
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.integral = true;
        v.negative = n < 0;
        // The size of a negative number is not kept, as no setting accepts one.
        v.whole = n < 0 ? 0 : static_cast<uint64_t>(n);
        return Put(std::move(v), NumberStart());
    }
    bool number_unsigned(number_unsigned_t n) override {
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.integral = true;
        v.whole = n;
        return Put(std::move(v), NumberStart());
    }
    // integral stays false, so 5.0 and 1e3 are refused where a whole number is wanted. The library
    // also reports integers too large for 64 bits here.
    bool number_float(number_float_t n, const string_t&) override {
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.negative = n < 0;
        return Put(std::move(v), NumberStart());
    }
    bool string(string_t& s) override {
        // The limit applies to the decoded text, after escapes have been replaced.
        if (s.size() > kMaxString)
            return Fail(StringStart(), "a string is longer than " + std::to_string(kMaxString) + " bytes");
        JsonValue v;
        v.kind = JsonValue::Kind::String;
        v.string = std::move(s);
        return Put(std::move(v), StringStart());
    }
    // The interface demands this handler, though JSON text has no binary values.
    bool binary(binary_t&) override { return Fail(Consumed(), "binary values are not JSON"); }
    bool start_object(std::size_t) override { return Open(JsonValue::Kind::Object); }
    bool key(string_t& k) override {
        JsonValue& object = *stack_.back();
        const size_t at = StringStart();
        // The library itself lets a repeated key pass to the handlers; refusing it here avoids
        // having one of two settings silently win.
        for (const auto& m : object.members)
            if (m.first == k) return Fail(at, "the key \"" + k + "\" appears twice");
        if (object.members.size() >= kMaxItems) return Fail(at, "an object holds too many keys");
        // A placeholder, which Put or Open fills with the value that comes next.
        object.members.emplace_back(k, JsonValue{});
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(JsonValue::Kind::Array); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // The library counts the offending byte; its message starts with its own position.
        std::string what = ex.what();
        // Cuts the text up to the first ": " after the word "column", since Where supplies the
        // position. If the message has another form it is kept whole.
        const size_t colon = what.find(": ", what.find("column"));
        if (colon != std::string::npos) what = what.substr(colon + 2);
        // The position counts bytes read, so the offending byte lies one before it; 0 is kept as
        // it is to avoid wrapping round.
        return Fail(position > 0 ? position - 1 : 0, what);
    }

    bool Result(JsonValue* out, std::string* error) {
        if (!error_.empty()) {
            *error = error_;
            return false;
        }
        *out = std::move(root_);
        return true;
    }

  private:
    // Asks the stream buffer for its read position without moving it. If the position cannot be
    // had, the end of the text stands in.
    size_t Consumed() {
        const auto pos = in_.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
        return pos < 0 ? text_.size() : static_cast<size_t>(pos);
    }
    // Back from the read position over the look-ahead byte to the first byte of the token.
    size_t TokenStart(bool (*inToken)(char)) {
        size_t p = std::min(Consumed(), text_.size());
        while (p > 0 && !inToken(text_[p - 1]))
            --p;
        while (p > 0 && inToken(text_[p - 1]))
            --p;
        return p;
    }
    size_t NumberStart() {
        return TokenStart([](char c) {
            return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
        });
    }
    size_t WordStart() {
        return TokenStart([](char c) { return c >= 'a' && c <= 'z'; });
    }
    // The read position is just after the closing quote; an escaped quote is preceded by an
    // odd number of backslashes.
    size_t StringStart() {
        size_t p = std::min(Consumed(), text_.size());
        if (p == 0) return 0;
        --p; // the closing quote
        while (p > 0) {
            --p;
            if (text_[p] != '"') continue;
            size_t slashes = 0;
            // The test p > slashes keeps the index from running below the start of the text.
            while (p > slashes && text_[p - 1 - slashes] == '\\')
                ++slashes;
            if (slashes % 2 == 0) return p;
        }
        return 0;
    }

    bool Put(JsonValue v, size_t offset) {
        v.offset = offset;
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        JsonValue& parent = *stack_.back();
        if (parent.kind == JsonValue::Kind::Object) {
            // The member was appended by key(), which also checked the number of keys, so only
            // lists are checked for size below.
            parent.members.back().second = std::move(v);
            return true;
        }
        if (parent.items.size() >= kMaxItems) return Fail(offset, "a list holds too many elements");
        parent.items.push_back(std::move(v));
        return true;
    }
    bool Open(JsonValue::Kind kind) {
        // The bracket is the last byte read, so the container starts one before the read position.
        const size_t at = Consumed() - 1;
        if (static_cast<int>(stack_.size()) >= kMaxDepth) return Fail(at, "nested too deeply");
        JsonValue v;
        v.kind = kind;
        // The container goes into its parent while still empty and is filled in place, so its
        // address must be taken after this move.
        if (!Put(std::move(v), at)) return false;
        JsonValue* placed = &root_;
        if (!stack_.empty()) {
            JsonValue& parent = *stack_.back();
            placed =
                parent.kind == JsonValue::Kind::Object ? &parent.members.back().second : &parent.items.back();
        }
        // The pointer stays valid while the container is open: only the innermost container grows,
        // and its parent gets no further element until this one is closed.
        stack_.push_back(placed);
        return true;
    }
    bool Close() {
        stack_.pop_back();
        return true;
    }
    bool Fail(size_t offset, const std::string& what) {
        // The first error is kept, as it is the one nearest the cause.
        if (error_.empty()) error_ = Where(text_, offset) + ": " + what;
        return false;
    }

    const std::string& text_;
    std::istringstream& in_;
    JsonValue root_;
    std::vector<JsonValue*> stack_; // the open containers; each is the last child of the one before
    std::string error_;
};

bool ParseJson(const std::string& text, JsonValue* out, std::string* error) {
    if (text.size() > kMaxScenarioBytes) {
        *error = "the file is larger than " + std::to_string(kMaxScenarioBytes) + " bytes";
        return false;
    }
    std::istringstream in(text);
    TreeBuilder builder(text, in);
    // The last two arguments make the parser strict: text after the value is an error, and so are
    // comments. The returned flag is not needed, because Result goes by the recorded error.
    Json::sax_parse(in, &builder, nlohmann::detail::input_format_t::json, true, false);
    return builder.Result(out, error);
}

// Checks single values and copies them out. Each check returns false after writing a message with
// the value's position, so callers can simply pass the result on. The reader refers to the text
// and the error string without owning them, and both must outlive it.
class Reader {
  public:
    Reader(const std::string& path, const std::string& text, std::string* error)
        : path_(path), text_(text), error_(error) {}

    bool Fail(const JsonValue& at, const std::string& what) {
        *error_ = "scenario " + path_ + ", " + Where(text_, at.offset) + ": " + what + ".";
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
        // The maximum is included. As it is itself a 32-bit number, the conversion below cannot
        // lose digits.
        if (v.kind != JsonValue::Kind::Number || !v.integral || v.negative || v.whole > max)
            return Fail(v, name + " must be a whole number from 0 to " + std::to_string(max));
        *out = static_cast<uint32_t>(v.whole);
        return true;
    }
    bool String(const JsonValue& v, const std::string& name, size_t maxLength, std::string* out) {
        if (v.kind != JsonValue::Kind::String) return Fail(v, name + " must be a string");
        if (v.string.empty() || v.string.size() > maxLength)
            return Fail(v, name + " must have 1 to " + std::to_string(maxLength) + " characters");
        // The unsigned type matters: bytes from 0x80 up could be negative as plain char. They are
        // refused here, so non-ASCII letters do not pass.
        for (unsigned char c : v.string)
            if (c < 0x20 || c >= 0x7F) return Fail(v, name + " must be printable ASCII");
        *out = v.string;
        return true;
    }
    bool FlashType(const JsonValue& v, const std::string& name, int* out) {
        uint32_t t = 0;
        // With 5 as the maximum, 6 gets the message about the range, while 4 passes it and is
        // refused by the next test.
        if (!Uint(v, name, 5, &t)) return false;
        if (t != 3 && t != 5) return Fail(v, name + " must be 3 or 5");
        *out = static_cast<int>(t);
        return true;
    }
    bool UintList(const JsonValue& v, const std::string& name, std::vector<uint32_t>* out) {
        if (v.kind != JsonValue::Kind::Array) return Fail(v, name + " must be a list of block numbers");
        if (v.items.size() > kMaxBlockList) return Fail(v, name + " holds too many numbers");
        // A list in the file replaces the values already there instead of adding to them. An error
        // in a later element leaves the list partly filled, so the result may be used only after
        // success.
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
        // Goes through the keys in file order and calls the handler of each. A handler therefore
        // cannot count on another key having been read; checks that involve two keys belong after
        // this call, as do those for required keys.
        for (const auto& m : object.members) {
            auto it = fields.find(m.first);
            if (it == fields.end()) {
                std::string known;
                // The map is sorted, so the known keys are listed in alphabetical order.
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
    const std::string& text_;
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
        number("nakSessions", 1000, &f->nakSessions),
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
        // A fresh scanner and a fresh table for each element: the handlers write to this very
        // object, and nothing carries over from the element before.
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
        // Tested after the members are read, since the key may stand anywhere in the object. A
        // flag is used because 0 is an accepted id and cannot mark a missing one.
        if (!haveId) return r.Fail(item, "a linked scanner needs its compatId");
        out->push_back(s);
    }
    return true;
}

} // namespace

bool ParseScenario(const std::string& text, const std::string& path, Scenario* out, std::string* error) {
    JsonValue root;
    std::string jsonError;
    if (!ParseJson(text, &root, &jsonError)) {
        *error = "scenario " + path + " is not valid JSON: " + jsonError + ".";
        return false;
    }
    Reader r(path, text, error);
    if (!r.Object(root, "the scenario")) return false;
    // Filled locally, so a failure halfway leaves the caller's scenario as it was. The handlers
    // write through c into this object, which is moved out only after they have all run.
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
    // Waits until all keys are read, as "linked" may come before "kind". An empty list is accepted
    // for a corded scanner. Find is used without a null test, which relies on the list being
    // filled only from the "linked" key.
    if (c.kind == sim::DeviceKind::CordedScanner && !c.linked.empty())
        return r.Fail(*root.Find("linked"), "only a base (\"kind\": \"base\") has linked scanners");
    *out = std::move(s);
    return true;
}

bool LoadScenario(const std::string& path, Scenario* out, std::string* error) {
    std::vector<uint8_t> bytes;
    std::string readError;
    // The limit is given to the reading step as well, so an oversized file is refused before it is
    // parsed.
    if (!ReadWholeFile(path, kMaxScenarioBytes, &bytes, &readError)) {
        *error = "scenario: " + readError;
        return false;
    }
    return ParseScenario(std::string(bytes.begin(), bytes.end()), path, out, error);
}

} // namespace cli
