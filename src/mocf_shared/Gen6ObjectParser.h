// Parsers of the object records of a Gen6 MOCF file, and of its compatible-products list.
// Each is built over a record in the caller's buffer with the number of bytes loaded from that
// record on, owns nothing, and reads only inside the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mocf_shared/TlvContainerParser.h"

// Sub-record types inside a firmware record.
inline constexpr uint32_t FW_SUB_IMAGE = 1;
inline constexpr uint32_t FW_SUB_VERSION = 2;
inline constexpr uint32_t FW_SUB_COMPAT_IDS = 3;
// Sub-record types inside a user file record.
inline constexpr uint32_t UF_SUB_NAME = 0;
inline constexpr uint32_t UF_SUB_DATA = 1;
inline constexpr size_t kMaxUserFileName = 57;

// True when the value is a u32 count followed by exactly count u32 ids.
bool IsIdListRecord(const TlvRecord* record);

class CGen6ObjectRecordParser : public CTlvContainerParser {
  public:
    CGen6ObjectRecordParser(const void* record, size_t available) : CTlvContainerParser(record, available) {}
    virtual bool Validate() = 0;
    virtual bool IsMenuSettingsRecord() = 0;
    virtual ~CGen6ObjectRecordParser() = default;

  protected:
    // The record's value as a text that ends with a NUL inside the value; null otherwise.
    const char* BoundedText(size_t* textLength) const;
};

class CFirmwareParser : public CGen6ObjectRecordParser {
  public:
    using CGen6ObjectRecordParser::CGen6ObjectRecordParser;
    bool Validate() override;
    bool IsMenuSettingsRecord() override { return false; }
    ~CFirmwareParser() override = default;
    // Value and length of the image sub-record.
    virtual bool GetImage(const uint8_t** data, uint32_t* length);
    // The version text; false when it is absent or not NUL-terminated inside its sub-record.
    virtual bool GetVersion(const char** text);
};

class CUserFileParser : public CGen6ObjectRecordParser {
  public:
    using CGen6ObjectRecordParser::CGen6ObjectRecordParser;
    bool Validate() override;
    bool IsMenuSettingsRecord() override { return false; }
    ~CUserFileParser() override = default;
};

// Built over the name sub-record of a user file.
class CFileNameParser : public CGen6ObjectRecordParser {
  public:
    using CGen6ObjectRecordParser::CGen6ObjectRecordParser;
    bool Validate() override;
    bool IsMenuSettingsRecord() override { return false; }
    ~CFileNameParser() override = default;
};

class CExecuteMenuSettingsParser : public CGen6ObjectRecordParser {
  public:
    using CGen6ObjectRecordParser::CGen6ObjectRecordParser;
    bool Validate() override;
    bool IsMenuSettingsRecord() override { return false; }
    ~CExecuteMenuSettingsParser() override = default;
    // Null when the text is not NUL-terminated inside the record.
    virtual const char* GetText();
};

class CMenuSettingsParser : public CGen6ObjectRecordParser {
  public:
    using CGen6ObjectRecordParser::CGen6ObjectRecordParser;
    bool Validate() override;
    bool IsMenuSettingsRecord() override { return true; }
    ~CMenuSettingsParser() override = default;
    // Null when the text is not NUL-terminated inside the record.
    virtual const char* GetText();
    virtual char GetTerminator() { return '.'; }
};

class CCustomDefMenuSettingsParser : public CMenuSettingsParser {
  public:
    using CMenuSettingsParser::CMenuSettingsParser;
    bool IsMenuSettingsRecord() override { return false; }
    ~CCustomDefMenuSettingsParser() override = default;
    char GetTerminator() override { return '@'; }
};

class CSwKeysParser : public CMenuSettingsParser {
  public:
    using CMenuSettingsParser::CMenuSettingsParser;
    bool IsMenuSettingsRecord() override { return false; }
    ~CSwKeysParser() override = default;
    char GetTerminator() override { return '.'; }
};

class CUnkownParser : public CGen6ObjectRecordParser {
  public:
    using CGen6ObjectRecordParser::CGen6ObjectRecordParser;
    bool Validate() override;
    bool IsMenuSettingsRecord() override { return false; }
    ~CUnkownParser() override = default;
};

class CNestedMocfParser : public CGen6ObjectRecordParser {
  public:
    using CGen6ObjectRecordParser::CGen6ObjectRecordParser;
    bool Validate() override;
    bool IsMenuSettingsRecord() override { return false; }
    ~CNestedMocfParser() override = default;
};

// A new parser for the record's type, owned by the caller (delete it). Null when the record
// is null, its header is not loaded, or no memory is left.
CGen6ObjectRecordParser* CreateObjectRecordParser(const TlvRecord* record, size_t available);

// Base of the parsers of plain (non-container) top-level records.
class CMocfReocrdParser {
  public:
    CMocfReocrdParser(const void* record, size_t available)
        : m_pRecord(AsTlvRecord(record)), m_nAvailable(available) {}
    virtual bool Validate() = 0;

  protected:
    ~CMocfReocrdParser() = default;
    // True when the header and the whole value lie inside the loaded bytes.
    bool RecordLoaded() const;

    const TlvRecord* m_pRecord;
    size_t m_nAvailable;
};

class CMocfCompatProdParser final : public CMocfReocrdParser {
  public:
    using CMocfReocrdParser::CMocfReocrdParser;
    // Length is exactly 4 + 4 * count.
    bool Validate() override;
    bool IsCompatIdInList(uint32_t id) const;
    // Ids that lie inside the record (count, bounded by the length) and the id at an index.
    uint32_t GetIdCount() const;
    uint32_t GetId(uint32_t index) const;
};
