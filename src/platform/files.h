// Files: fopen with a wide path, the log file, a read-only view of a whole file, the current
// directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace plat {

// A read-only view of a whole file: a mapping, or a buffer the file was read into, valid until
// the view is destroyed. A mapping shows what another process writes to the file meanwhile, and
// on Linux a read of a page that such a process cut off faults (SIGBUS).
class FileView {
  public:
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    virtual ~FileView() = default;
    const uint8_t* Data() const { return m_pData; }
    size_t Size() const { return m_nSize; }

  protected:
    FileView() = default;
    const uint8_t* m_pData = nullptr;
    size_t m_nSize = 0;
};

enum class FileViewResult {
    Ok,
    CannotOpen, // no such file, no access, or not a regular file
    CannotRead  // its size cannot be told or exceeds the limit, no memory, or it cannot be read whole
};

class Files {
  public:
    virtual ~Files() = default;
    virtual bool CurrentDirectory(std::wstring* out) = 0;
    // fopen with a wide path; mode as for fopen.
    virtual std::FILE* OpenFile(const wchar_t* path, const char* mode) = 0;
    // Opens a log file for writing in text mode, truncating, readable but not writable by others.
    virtual std::FILE* OpenLogFile(const wchar_t* path) = 0;
    // The whole file, read-only, at most maxBytes. The native backends map it, so its bytes are
    // not copied; this default reads it through OpenFile into a buffer.
    virtual FileViewResult ViewFile(const wchar_t* path, uint64_t maxBytes, std::unique_ptr<FileView>* view);
};

} // namespace plat
