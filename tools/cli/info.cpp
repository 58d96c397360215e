// plovant03 info FILE: the version texts of a firmware file, whether it verifies, and what it holds.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "commands.h"
#include "json.h"
#include "mocf_reader.h"
#include "util.h"

namespace cli {
namespace {

// Files larger than this are not summarised (firmware files are some megabytes).
constexpr size_t kMaxSummaryBytes = size_t(512) << 20;

bool HasFirmwareExtension(const std::string& path) {
    auto endsWith = [&](const char* ext) {
        const size_t n = std::strlen(ext);
        if (path.size() < n) return false;
        for (size_t i = 0; i < n; ++i) {
            char c = path[path.size() - n + i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c != ext[i]) return false;
        }
        return true;
    };
    return endsWith("moc") || endsWith("mocf");
}

std::string Printable(const char* text, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && text[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            s += char(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        }
    }
    return s;
}

std::string JsonIds(const std::vector<uint32_t>& ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i)
        s += (i ? ", " : "") + std::to_string(ids[i]);
    return s + "]";
}

// The summary as a JSON object; indent is the object's own indentation.
std::string SummaryJson(const MocfSummary& m, const std::string& indent) {
    const std::string in = indent + "  ";
    std::string s = "{\n";
    s += in + "\"bytes\": " + std::to_string(m.size) + ",\n";
    s += in + "\"mocf\": " + (m.isMocf ? "true" : "false") + ",\n";
    s += in +
         "\"digest\": " + (m.haveDigest ? JsonQuote(HexBytes(m.digest.data(), m.digest.size())) : "null") +
         ",\n";
    s += in + "\"compatibleIds\": " + (m.haveCompat ? JsonIds(m.compatIds) : "null") + ",\n";
    s += in + "\"records\": [";
    for (size_t i = 0; i < m.records.size(); ++i) {
        const auto& r = m.records[i];
        s += (i ? ",\n" : "\n") + in + "  {\"type\": " + JsonQuote(TypeHex(r.type)) +
             ", \"name\": " + JsonQuote(MocfRecordName(r.type)) +
             ", \"offset\": " + std::to_string(r.offset) + ", \"length\": " + std::to_string(r.length) + "}";
    }
    s += m.records.empty() ? "],\n" : "\n" + in + "],\n";
    s += in + "\"firmwareImages\": [";
    for (size_t i = 0; i < m.firmware.size(); ++i) {
        const auto& f = m.firmware[i];
        s += (i ? ",\n" : "\n") + in + "  {\"type\": " + JsonQuote(TypeHex(f.type)) +
             ", \"version\": " + (f.haveVersion ? JsonQuote(f.version) : "null") +
             ", \"imageBytes\": " + (f.haveImage ? std::to_string(f.imageSize) : "null") +
             ", \"compatibleIds\": " + JsonIds(f.compatIds) + "}";
    }
    s += m.firmware.empty() ? "],\n" : "\n" + in + "],\n";
    s += in + "\"userFiles\": [";
    for (size_t i = 0; i < m.userFiles.size(); ++i)
        s += (i ? ", " : "") + std::string("{\"name\": ") + JsonQuote(m.userFiles[i].name) +
             ", \"bytes\": " + std::to_string(m.userFiles[i].size) + "}";
    s += "],\n";
    s += in + "\"nestedImages\": [";
    for (size_t i = 0; i < m.nested.size(); ++i) {
        s += (i ? ",\n" : "\n") + in + "  {\"offset\": " + std::to_string(m.nested[i].offset) +
             ", \"image\": " + SummaryJson(m.nested[i].summary, in + "  ") + "}";
    }
    s += m.nested.empty() ? "],\n" : "\n" + in + "],\n";
    s += in + "\"problems\": [";
    for (size_t i = 0; i < m.problems.size(); ++i)
        s += (i ? ", " : "") + JsonQuote(m.problems[i]);
    s += "]\n" + indent + "}";
    return s;
}

void PrintSummary(const MocfSummary& m, const std::string& indent) {
    std::printf("%sDigest:         %s\n", indent.c_str(),
                m.haveDigest ? ("SHA-1 " + HexBytes(m.digest.data(), m.digest.size())).c_str() : "none");
    std::printf("%sCompatible ids: %s\n", indent.c_str(),
                m.haveCompat ? JoinIds(m.compatIds).c_str() : "no list");
    if (!m.firmware.empty()) {
        std::printf("%sFirmware images:\n", indent.c_str());
        std::printf("%s  %-10s  %-24s  %12s  %s\n", indent.c_str(), "TYPE", "VERSION", "BYTES",
                    "COMPATIBLE IDS");
        for (const auto& f : m.firmware) {
            std::printf("%s  %-10s  %-24s  %12s  %s\n", indent.c_str(), TypeHex(f.type).c_str(),
                        f.haveVersion ? f.version.c_str() : "(none)",
                        f.haveImage ? std::to_string(f.imageSize).c_str() : "(none)",
                        JoinIds(f.compatIds).c_str());
        }
    }
    for (const auto& u : m.userFiles)
        std::printf("%sUser file:      %s (%llu bytes)\n", indent.c_str(), u.name.c_str(),
                    static_cast<unsigned long long>(u.size));
    std::printf("%sRecords:\n", indent.c_str());
    std::printf("%s  %-10s  %10s  %10s  %s\n", indent.c_str(), "TYPE", "OFFSET", "LENGTH", "WHAT");
    for (const auto& r : m.records)
        std::printf("%s  %-10s  %10zu  %10u  %s\n", indent.c_str(), TypeHex(r.type).c_str(), r.offset,
                    r.length, MocfRecordName(r.type));
    for (size_t i = 0; i < m.nested.size(); ++i) {
        std::printf("%sNested image %zu (record at offset %zu, %zu bytes):\n", indent.c_str(), i + 1,
                    m.nested[i].offset, m.nested[i].summary.size);
        PrintSummary(m.nested[i].summary, indent + "    ");
    }
    for (const auto& p : m.problems)
        std::printf("%sProblem:        %s\n", indent.c_str(), p.c_str());
}

struct InfoCommand : Command {
    std::string path;
    bool json = false;

    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("info", "Show what a firmware file holds and whether it verifies");
        app->add_option("FILE", path, "Firmware file (.moc or .mocf)")->required();
        app->add_flag("--json", json, "Print the summary as JSON");
        app->footer("Prints the file's version texts, whether the library verifies it (structure and SHA-1\n"
                    "digest), and its records: compatible product ids, firmware images with their sizes,\n"
                    "nested images of a multi-image file, the stored digest.\n\n"
                    "Examples:\n"
                    "  plovant03 info firmware.moc\n"
                    "  plovant03 info --json firmware.moc | jq .version\n\n"
                    "Exit status: the library's result code: 0 the file verifies and holds a version text;\n"
                    "1 it cannot be opened, its name does not end in .moc or .mocf, or it holds no version\n"
                    "text; 2 it cannot be read or is not a valid firmware file.");
    }

    int Run() override {
        Tool tool;
        if (!tool) {
            std::fprintf(stderr, "plovant03: the library could not create a flash tool.\n");
            return CUR_FAILURE;
        }
        FileVersionInfo info{};
        const std::wstring wpath = Widen(path);
        const int32_t rc = tool->GetFileVersion(wpath.c_str(), &info);
        const bool verifies = rc == CUR_SUCCESS;

        std::vector<uint8_t> bytes;
        std::string readError;
        bool readable = false;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            readError = "cannot open '" + path + "': " + std::strerror(errno) + ".";
        else if (!S_ISREG(st.st_mode))
            readError = "'" + path + "' is not a regular file.";
        else
            readable = ReadWholeFile(path, kMaxSummaryBytes, &bytes, &readError);
        const MocfSummary summary = readable ? ReadMocf(bytes.data(), bytes.size()) : MocfSummary{};

        // Why the file does not verify, in a sentence.
        std::string why;
        if (!verifies) {
            if (!readable)
                why = readError;
            else if (!HasFirmwareExtension(path))
                why = "the name does not end in .moc or .mocf, so the library does not read its versions.";
            else if (rc == CUR_CANCELLED)
                why = "the file is not a valid firmware file" +
                      (summary.problems.empty()
                           ? std::string(" (its structure, compatible products or digest do not check out).")
                           : ": " + summary.problems.front() + ".");
            else
                why = "the file holds no firmware image with a version text.";
        }

        const std::string version = Printable(info.secondText, sizeof info.secondText);
        const std::string first = Printable(info.firstText, sizeof info.firstText);
        if (json) {
            std::string s = "{\n";
            s += "  \"file\": " + JsonQuote(path) + ",\n";
            s += "  \"result\": " + std::to_string(rc) + ",\n";
            s += "  \"resultName\": " + JsonQuote(ResultName(rc)) + ",\n";
            s += "  \"verifies\": " + std::string(verifies ? "true" : "false") + ",\n";
            s += "  \"reason\": " + (why.empty() ? std::string("null") : JsonQuote(why)) + ",\n";
            s += "  \"version\": " + JsonQuote(version) + ",\n";
            s += "  \"firstText\": " + JsonQuote(first) + ",\n";
            s += "  \"secondText\": " + JsonQuote(version) + ",\n";
            s += "  \"summary\": " + (readable ? SummaryJson(summary, "  ") : std::string("null")) + "\n";
            s += "}\n";
            std::fputs(s.c_str(), stdout);
            return rc;
        }
        std::printf("File:           %s%s\n", path.c_str(),
                    readable ? (" (" + std::to_string(bytes.size()) + " bytes)").c_str() : "");
        std::printf("Verifies:       %s\n", verifies ? "yes" : "no");
        std::printf("Version:        %s\n", version.empty() ? "(none)" : version.c_str());
        std::printf("Version 2:      %s\n",
                    first.empty() ? "(none)"
                                  : (first + "  (0x60000001, without its first two characters)").c_str());
        if (readable) PrintSummary(summary, "");
        std::printf("Result:         %d (%s)\n", rc, ResultText(rc));
        if (!why.empty()) std::printf("The file does not verify: %s\n", why.c_str());
        return rc;
    }
};

} // namespace

Command* MakeInfoCommand() {
    return new InfoCommand();
}

} // namespace cli
