// plovant03 info FILE: the version texts of a firmware file, whether it verifies, and what it holds.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "info_report.h"
#include "platform/utf.h"
#include "util.h"

namespace cli {
namespace {

// Files larger than this are not inspected (firmware files are some megabytes).
constexpr size_t kMaxSummaryBytes = size_t(512) << 20;

// Compares the end of the name byte by byte, folding A to Z only, so the result does not depend on
// the locale: "FW.MOC" matches. The endings passed to endsWith must be in lower case, since just
// the name's side is folded.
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

// A file name as a JSON string: UTF-8 as it is, a byte that is not UTF-8 as the escape of its
// lone surrogate (U+DC80 to U+DCFF), so the output stays UTF-8 and the name can be told back
// byte for byte. The JSON library holds UTF-8 strings only, so the name is written here.
std::string JsonName(const std::string& name) {
    std::string s = "\"";
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = bytes[i];
        char esc[8];
        if (c >= 0x80) {
            char32_t cp;
            // A valid sequence is copied whole. The loop adds 1 itself, so i moves on by n - 1
            // here: a two-byte character at index 4 leaves i at 5, and the next round starts at 6.
            if (const size_t n = utf::DecodeUtf8At(bytes, name.size(), i, &cp)) {
                s.append(name, i, n);
                i += n - 1;
            } else {
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(0xDC00 + c));
                s += esc;
            }
        } else if (c == '"' || c == '\\') {
            s += '\\';
            s += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            s += esc;
        } else {
            s += char(c);
        }
    }
    return s + "\"";
}

struct InfoCommand : Command {
    std::string path;
    bool json = false;

    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("info", "Show what a firmware file holds and whether it verifies");
        app->add_option("FILE", path, "Firmware file (.moc or .mocf)")->required();
        app->add_flag("--json", json, "Print the summary as JSON");
        app->footer("Prints the file's version texts, whether the library verifies it (structure and SHA-1\n"
                    "digest; when not, the check that failed), and its records: compatible product ids,\n"
                    "firmware images with their sizes, the images of a multi-image file as a flash cuts it,\n"
                    "the stored digest. Long lists are cut short and say how many entries they leave out.\n\n"
                    "Examples:\n"
                    "  plovant03 info firmware.moc\n"
                    "  plovant03 info --json firmware.moc | jq .version\n\n"
                    "Exit status: the library's result code: 0 the file verifies and holds a version text;\n"
                    "1 it cannot be opened, its name does not end in .moc or .mocf, or it holds no version\n"
                    "text; 2 it cannot be read or is not a valid firmware file.");
    }

    // Takes two independent looks at the file: GetFileVersion gives the texts and the exit status,
    // while InspectMocf, on bytes read here, gives the verdict and the records. The verdict never
    // changes the exit status, which is rc in both output forms.
    int Run() override {
        Tool tool;
        if (!tool) {
            std::fprintf(stderr, "plovant03: the library could not create a flash tool.\n");
            return CUR_FAILURE;
        }
        // Zeroed so that the text fields hold no stray bytes if the call returns without filling
        // them.
        FileVersionInfo info{};
        const std::wstring wpath = Widen(path);
        const int32_t rc = tool->GetFileVersion(wpath.c_str(), &info);

        std::vector<uint8_t> bytes;
        std::string readError;
        bool readable = false;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            readError = "cannot open '" + path + "': " + std::strerror(errno) + ".";
        } else if (!S_ISREG(st.st_mode)) {
            // Directories, pipes and devices are turned away before ReadWholeFile, as reading a
            // pipe could wait without end.
            readError = "'" + path + "' is not a regular file.";
        } else {
            // Reserves memory only for a size within the limit, so a huge file does not cause a
            // huge allocation before ReadWholeFile applies the same limit.
            if (static_cast<uint64_t>(st.st_size) <= kMaxSummaryBytes)
                bytes.reserve(static_cast<size_t>(st.st_size));
            readable = ReadWholeFile(path, kMaxSummaryBytes, &bytes, &readError);
        }
        // The library's own parsers judge the bytes, so the verdict and its reason are the library's.
        const MocfInspection inspection =
            readable ? InspectMocf(bytes.data(), bytes.size()) : MocfInspection{};
        const bool named = HasFirmwareExtension(path);
        // Sound bytes are not enough: the name must have a firmware ending and the library must
        // have got through the file. A missing version text does not count against it.
        const bool verifies = readable && named && rc != CUR_CANCELLED && inspection.verifies;

        // Why the result is not 0, in a sentence.
        std::string why;
        // The first cause that applies is told, from the most basic on, because a later one may
        // just follow from it. The sentence stays empty exactly when the file verifies and rc is
        // CUR_SUCCESS.
        if (!readable)
            why = readError;
        else if (!named)
            why = "the name does not end in .moc or .mocf, so the library does not read its versions.";
        else if (!inspection.verifies)
            why = "the file is not a valid firmware file: " + inspection.failure + ".";
        else if (rc == CUR_CANCELLED)
            why = "the library could not read the file whole.";
        else if (rc != CUR_SUCCESS)
            why = "the file holds no firmware image with a version text.";

        const std::string version = Printable(info.secondText, sizeof info.secondText);
        const std::string first = Printable(info.firstText, sizeof info.firstText);
        if (json) {
            nlohmann::ordered_json j;
            j["file"] = nullptr; // written by JsonName below
            j["result"] = rc;
            j["resultName"] = ResultName(rc);
            j["verifies"] = verifies;
            j["reason"] = why.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(why);
            j["version"] = version;
            j["firstText"] = first;
            j["secondText"] = version;
            j["summary"] = readable ? InspectionJson(inspection) : nlohmann::ordered_json(nullptr);
            // Every other string is ASCII or UTF-8 already; the first member is the name.
            std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            // ordered_json keeps the order of insertion, so "file" is written first and find meets
            // it before any like text further on. The pattern relies on the "key: value" spacing
            // that dump uses when indenting.
            const std::string placeholder = "\"file\": null";
            const size_t at = text.find(placeholder);
            if (at != std::string::npos) text.replace(at, placeholder.size(), "\"file\": " + JsonName(path));
            std::printf("%s\n", text.c_str());
            return rc;
        }
        std::printf("File:           %s%s\n", path.c_str(),
                    readable ? (" (" + std::to_string(bytes.size()) + " bytes)").c_str() : "");
        std::printf("Verifies:       %s\n", verifies ? "yes" : "no");
        std::printf("Version:        %s\n", version.empty() ? "(none)" : version.c_str());
        std::printf("Version 2:      %s\n",
                    first.empty() ? "(none)"
                                  : (first + "  (0x60000001, without its first two characters)").c_str());
        // The records are shown for a file that was read but does not verify, too; an unreadable
        // one has none to show.
        if (readable) PrintInspection(stdout, inspection);
        std::printf("Result:         %d (%s)\n", rc, ResultText(rc));
        // When verifies is true, the one reason left is the missing version text, which is why two
        // headings are enough.
        if (!why.empty())
            std::printf("%s %s\n", verifies ? "No version text:" : "The file does not verify:", why.c_str());
        return rc;
    }
};

} // namespace

// InfoCommand is local to this file, so callers get it through the Command base. The object has to
// outlive parsing, as its fields are bound to the options.
Command* MakeInfoCommand() {
    return new InfoCommand();
}

} // namespace cli
