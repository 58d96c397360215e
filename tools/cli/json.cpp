/*
 * Reads JSON text into a tree of JsonValue by recursive descent and, separately, quotes strings
 * for output. ParseJson checks the size and hands the text to a Parser, which moves a single index
 * forward; Value looks at one character and picks the routine for that kind, and arrays and
 * objects call Value again one level deeper. Each routine starts at its first character and, on
 * success, leaves the index just past its last one. Failure travels up as false, with the message
 * stored once at the place where it arose.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "log/utf.h"

namespace cli {
namespace {

// Good for one parse: the index, the marks and the error are not reset. The text is held by
// reference and has to outlive the parser.
class Parser {
  public:
    Parser(const std::string& text, const JsonLimits& limits) : s_(text), limits_(limits) {}

    // Only white space may follow the value, so "1 2" fails at the 2. error is written on failure
    // alone, and out may then hold a partly built tree.
    bool Parse(JsonValue* out, std::string* error) {
        Space();
        if (!Value(out, 0)) {
            *error = error_;
            return false;
        }
        Space();
        if (i_ != s_.size()) {
            Fail("unexpected text after the value");
            *error = error_;
            return false;
        }
        return true;
    }

  private:
    bool Fail(const std::string& what) {
        if (error_.empty()) {
            int line = 1, column = 1;
            for (size_t k = 0; k < i_ && k < s_.size(); ++k) {
                if (s_[k] == '\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            error_ = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
        }
        return false;
    }

    void Space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    // Values are marked in file order, so the count goes on from the last mark.
    void Mark(JsonValue* v) {
        // Going on from markAt_ makes all marks together cost one pass over the text; counting
        // from the start for each value would be quadratic. It relies on i_ not being behind an
        // earlier mark.
        for (; markAt_ < i_; ++markAt_) {
            if (s_[markAt_] == '\n') {
                ++markLine_;
                markColumn_ = 1;
            } else {
                ++markColumn_;
            }
        }
        v->line = markLine_;
        v->column = markColumn_;
    }

    bool Literal(const char* word) {
        size_t n = 0;
        while (word[n])
            ++n;
        // Near the end of the text compare sees fewer than n characters and reports a difference,
        // so a cut-off "tru" is refused. Letters after the word, as in "truex", are left for the
        // caller, which expects a separator or the end there.
        if (s_.compare(i_, n, word) != 0) return Fail("unknown word (expected a value)");
        i_ += n;
        return true;
    }

    // The outermost value has depth 0, so a maxDepth of 8 admits depths 0 to 8 and refuses a value
    // at depth 9. This check also bounds the recursion and with it the stack. The end test has to
    // come before Mark and the switch, which use the character at i_.
    bool Value(JsonValue* v, int depth) {
        if (depth > limits_.maxDepth) return Fail("nested too deeply");
        if (i_ >= s_.size()) return Fail("unexpected end of the file (expected a value)");
        Mark(v);
        const char c = s_[i_];
        switch (c) {
        case '{':
            return Object(v, depth);
        case '[':
            return Array(v, depth);
        case '"':
            v->kind = JsonValue::Kind::String;
            return String(&v->string);
        case 't':
            v->kind = JsonValue::Kind::Bool;
            v->boolean = true;
            return Literal("true");
        case 'f':
            v->kind = JsonValue::Kind::Bool;
            v->boolean = false;
            return Literal("false");
        case 'n':
            v->kind = JsonValue::Kind::Null;
            return Literal("null");
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return Number(v);
            return Fail(std::string("unexpected character '") +
                        (c >= 0x20 && c < 0x7F ? std::string(1, c) : "?") + "' (expected a value)");
        }
    }

    // Walks the JSON grammar by hand before strtod sees the text, because strtod alone would also
    // take forms such as "0x10", "inf" or "+1". integral records the spelling, not the value: 1.0
    // and 1e3 are not integral.
    bool Number(JsonValue* v) {
        const size_t start = i_;
        bool integral = true;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return Fail("a number needs digits");
        // A leading zero stands alone. In "01" the number ends after the 0, and the 1 then fails
        // in the caller as unexpected text.
        if (s_[i_] == '0') {
            ++i_;
        } else {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            integral = false;
            ++i_;
            if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return Fail("a fraction needs digits");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integral = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return Fail("an exponent needs digits");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
        }
        if (i_ - start > 40) return Fail("number too long");
        const std::string text = s_.substr(start, i_ - start);
        v->kind = JsonValue::Kind::Number;
        // A double is exact for integers up to 2^53 only: 9007199254740993 is stored as
        // 9007199254740992 although integral is true. Overflow such as 1e999 gives infinity and is
        // refused below; a value too small, such as 1e-999, is accepted.
        v->number = std::strtod(text.c_str(), nullptr);
        v->integral = integral;
        if (!std::isfinite(v->number)) return Fail("number out of range");
        return true;
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Needs i_ at the first digit and moves it only after all four are good, so an error points at
    // the start of the digits. As i_ is never beyond the end, the subtraction cannot wrap. "00e9"
    // gives 0xE9.
    bool Hex4(uint32_t* out) {
        if (s_.size() - i_ < 4) return Fail("\\u needs four hexadecimal digits");
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = HexDigit(s_[i_ + k]);
            if (d < 0) return Fail("\\u needs four hexadecimal digits");
            v = v << 4 | uint32_t(d);
        }
        i_ += 4;
        *out = v;
        return true;
    }

    // Writes one to four bytes, for example 0xE9 as C3 A9. It does not check cp: String has to
    // keep surrogates out, and a joined pair is at most 0x10FFFF, which fits four bytes.
    static void Utf8(uint32_t cp, std::string* out) {
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xC0 | cp >> 6));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xE0 | cp >> 12));
            out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(char(0xF0 | cp >> 18));
            out->push_back(char(0x80 | (cp >> 12 & 0x3F)));
            out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    bool String(std::string* out) {
        ++i_; // the opening quote
        out->clear();
        for (;;) {
            if (i_ >= s_.size()) return Fail("a string has no closing quote");
            // The limit is on decoded bytes, not on characters in the file. Tested before each
            // step, it accepts a string of exactly maxString bytes and refuses a longer one, even
            // if the closing quote comes next.
            if (out->size() > limits_.maxString) return Fail("string too long");
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // c is unsigned, so bytes from 0x80 up are not mistaken for control characters; they
            // are copied as they stand.
            if (c < 0x20) return Fail("a control character inside a string");
            if (c != '\\') {
                out->push_back(char(c));
                ++i_;
                continue;
            }
            if (++i_ >= s_.size()) return Fail("a string has no closing quote");
            const char e = s_[i_++];
            switch (e) {
            case '"':
                out->push_back('"');
                break;
            case '\\':
                out->push_back('\\');
                break;
            case '/':
                out->push_back('/');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!Hex4(&cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    uint32_t low = 0;
                    if (s_.compare(i_, 2, "\\u") != 0) return Fail("a lone surrogate in \\u escapes");
                    i_ += 2;
                    if (!Hex4(&low)) return false;
                    if (low < 0xDC00 || low >= 0xE000) return Fail("a lone surrogate in \\u escapes");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return Fail("a lone surrogate in \\u escapes");
                }
                Utf8(cp, out);
                break;
            }
            default:
                // i_ is already past the escape letter; stepping back makes the error point at it.
                --i_;
                return Fail("unknown escape in a string");
            }
        }
    }

    // The empty array is handled before the loop, because inside it a value is required after the
    // bracket and after each comma. That is how "[1,]" fails: Value meets the ']'.
    bool Array(JsonValue* v, int depth) {
        v->kind = JsonValue::Kind::Array;
        ++i_;
        Space();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            if (v->items.size() >= limits_.maxItems) return Fail("too many elements");
            // The element is added first and filled in place, which avoids copying subtrees. The
            // pointer stays valid because the nested call grows only the element's own vectors,
            // not this one.
            v->items.emplace_back();
            Space();
            if (!Value(&v->items.back(), depth + 1)) return false;
            Space();
            if (i_ >= s_.size()) return Fail("unexpected end of the file (expected ',' or ']')");
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == ']') {
                ++i_;
                return true;
            }
            return Fail("expected ',' or ']'");
        }
    }

    // Works like Array, with a key and a colon before each value; a comma before '}' fails because
    // a key must follow.
    bool Object(JsonValue* v, int depth) {
        v->kind = JsonValue::Kind::Object;
        ++i_;
        Space();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            if (v->members.size() >= limits_.maxItems) return Fail("too many members");
            Space();
            if (i_ >= s_.size() || s_[i_] != '"') return Fail("expected a key in double quotes");
            std::string key;
            const size_t keyAt = i_;
            if (!String(&key)) return false;
            if (v->Find(key)) {
                i_ = keyAt;
                return Fail("the key \"" + key + "\" appears twice");
            }
            Space();
            if (i_ >= s_.size() || s_[i_] != ':') return Fail("expected ':' after a key");
            ++i_;
            Space();
            v->members.emplace_back(key, JsonValue{});
            if (!Value(&v->members.back().second, depth + 1)) return false;
            Space();
            if (i_ >= s_.size()) return Fail("unexpected end of the file (expected ',' or '}')");
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == '}') {
                ++i_;
                return true;
            }
            return Fail("expected ',' or '}'");
        }
    }

    const std::string& s_;
    const JsonLimits limits_;
    // Never greater than s_.size(); compare and the subtraction in Hex4 depend on that.
    size_t i_ = 0;
    size_t markAt_ = 0;
    int markLine_ = 1, markColumn_ = 1;
    std::string error_;
};

} // namespace

// A linear search that gives null for an unknown key and for any value that is not an object,
// since members is then empty. The pointer leads into members and is lost when that vector grows
// or the value is destroyed.
const JsonValue* JsonValue::Find(const std::string& key) const {
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

// A text of exactly maxBytes is accepted. One that is too large leaves out as it was; in every
// other case out is reset first, so nothing from an earlier parse remains. out and error must not
// be null.
bool ParseJson(const std::string& text, JsonValue* out, std::string* error, const JsonLimits& limits) {
    if (text.size() > limits.maxBytes) {
        *error = "the file is larger than " + std::to_string(limits.maxBytes) + " bytes";
        return false;
    }
    *out = JsonValue{};
    return Parser(text, limits).Parse(out, error);
}

// Adds the surrounding quotes itself, so an empty text gives "" and the result can be placed
// directly in JSON output.
std::string JsonQuote(const std::string& text) {
    std::string s = "\"";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            // Valid UTF-8 goes as it is; a byte that is not (a file name in another encoding)
            // goes as the escape of its lone surrogate, so that JSON stays UTF-8 and the name
            // can be told back byte for byte.
            char32_t cp;
            if (const size_t n = utf::DecodeUtf8At(bytes, text.size(), i, &cp)) {
                s.append(text, i, n);
                i += n - 1;
            } else {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(0xDC00 + c));
                s += esc;
            }
            continue;
        }
        switch (c) {
        case '"':
            s += "\\\"";
            break;
        case '\\':
            s += "\\\\";
            break;
        case '\n':
            s += "\\n";
            break;
        case '\r':
            s += "\\r";
            break;
        case '\t':
            s += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                s += esc;
            } else {
                s += char(c);
            }
        }
    }
    return s + "\"";
}

} // namespace cli
