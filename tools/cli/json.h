// A small strict JSON reader for scenario files and a string escaper for JSON output.
// The reader takes only what the standard allows (no comments, no trailing commas, no
// duplicate keys) and bounds the input: its size, the nesting depth, string lengths and
// element counts. Errors are sentences with the line and column.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cli {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    bool integral = false; // written without fraction or exponent
    std::string string;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members; // in file order
    int line = 1, column = 1;                               // where the value starts

    const JsonValue* Find(const std::string& key) const;
};

struct JsonLimits {
    size_t maxBytes = 64 * 1024;
    int maxDepth = 8;
    size_t maxString = 1024;
    size_t maxItems = 1024;
};

bool ParseJson(const std::string& text, JsonValue* out, std::string* error, const JsonLimits& limits = {});

// "text" with quotes, escapes and \u00XX for control bytes.
std::string JsonQuote(const std::string& text);

} // namespace cli
