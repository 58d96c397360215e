/*
 * Decides whether the records of a Gen6 file hold what their types require. CGen6MocfParser::Parse
 * first runs the container checks of CMocfParser, then walks the top-level records:
 * CreateObjectRecordParser picks a parser by record type, its Validate gives the answer, and the
 * parser is deleted before the next record. The parsers keep pointers into the file buffer and
 * copy nothing, so texts and images they hand out live as long as that buffer. Text records share
 * BoundedText, which proves the terminating NUL before a character is looked at.
 */
#include "mocf_shared/Gen6ObjectParser.h"

#include <cstring>
#include <new>

#include "mocf_shared/MocfParser.h"
#include "mocf_shared/invariant.h"

namespace {

constexpr const char kSource[] = "mocf_shared/Gen6ObjectParser";

// Bytes from 0x80 up are refused whether char is signed or not: they are either negative, so below
// 0x20, or above 0x7E.
bool IsPrintable(char c) {
    return c >= 0x20 && c <= 0x7E;
}

bool IsFileNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '(' || c == ')';
}

// Bytes loaded from a record found by a bounded walk of its container.
size_t LoadedFrom(const TlvRecord* record, const TlvRecord* base, size_t baseAvailable) {
    // The record must lie at or after base and inside its bytes, or the subtraction wraps. With
    // 100 bytes available and a record at offset 40, 60 remain.
    return baseAvailable - static_cast<size_t>(record->Bytes() - base->Bytes());
}

} // namespace

bool IsIdListRecord(const TlvRecord* record) {
    uint32_t length = TlvLength(record);
    // The count itself takes four bytes, so a shorter value must be refused before it is read.
    if (length < 4) return false;
    // The sum is done in 64 bits because a count of 0x40000000 times 4 would wrap to 0 in 32 bits
    // and match a length of 4. A count of 3 needs a length of 16.
    return uint64_t(length) == 4u + 4u * uint64_t(TlvReadU32(TlvValue(record)));
}

const char* CGen6ObjectRecordParser::BoundedText(size_t* textLength) const {
    // The eight header bytes must be loaded before the length is read, and this also keeps the
    // subtraction below from wrapping.
    if (m_nAvailable < 8) return nullptr;
    uint32_t length = TlvLength(m_pTlvContainer);
    if (uint64_t(length) > m_nAvailable - 8) return nullptr;
    const char* text = reinterpret_cast<const char*>(TlvValue(m_pTlvContainer));
    // The search stops at the record's length, so a NUL in a following record does not count. An
    // empty value has none and gives null. Bytes after the first NUL are not looked at.
    const void* nul = std::memchr(text, 0, length);
    if (!nul) return nullptr;
    if (textLength) *textLength = static_cast<size_t>(static_cast<const char*>(nul) - text);
    return text;
}

// --- firmware image

bool CFirmwareParser::Validate() {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    // The three sub-records must come first and in this order: ids, version, image. Whatever
    // follows the image is not examined.
    const TlvRecord* r = FirstRecord();
    if (!r || TlvType(r) != FW_SUB_COMPAT_IDS || !IsIdListRecord(r)) return false;
    r = NextRecord();
    if (!r || TlvType(r) != FW_SUB_VERSION) return false;
    r = NextRecord();
    if (!r || TlvType(r) != FW_SUB_IMAGE) return false;
    return true;
}

bool CFirmwareParser::GetImage(const uint8_t** data, uint32_t* length) {
    const TlvRecord* r = nullptr;
    if (!FindRecord(FW_SUB_IMAGE, &r, nullptr)) return false;
    if (data) *data = TlvValue(r);
    if (length) *length = TlvLength(r);
    return true;
}

bool CFirmwareParser::GetVersion(const char** text) {
    const TlvRecord* r = nullptr;
    if (!FindRecord(FW_SUB_VERSION, &r, nullptr)) return false;
    const char* value = reinterpret_cast<const char*>(TlvValue(r));
    // The NUL must lie inside the sub-record, since callers use the result as a C string.
    if (!std::memchr(value, 0, TlvLength(r))) return false;
    if (text) *text = value;
    return true;
}

// --- user file and its name

bool CUserFileParser::Validate() {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    const TlvRecord* r = FirstRecord();
    if (!r || TlvType(r) != UF_SUB_NAME) return false;
    // The name parser has its own position, so checking the name does not move this parser's walk
    // and NextRecord still gives the sub-record after the name.
    CFileNameParser name(r, LoadedFrom(r, m_pTlvContainer, m_nAvailable));
    if (!name.Validate()) return false;
    r = NextRecord();
    return r && TlvType(r) == UF_SUB_DATA;
}

bool CFileNameParser::Validate() {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    size_t length = 0;
    const char* text = BoundedText(&length);
    // The length leaves out the NUL, so a name of 57 characters needs at least 58 bytes in its
    // sub-record.
    if (!text || length > kMaxUserFileName) return false;
    for (size_t i = 0; i < length; ++i)
        if (!IsFileNameChar(text[i])) return false;
    return true;
}

// --- texts

bool CExecuteMenuSettingsParser::Validate() {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    size_t length = 0;
    const char* text = BoundedText(&length);
    if (!text) return false;
    for (size_t i = 0; i < length; ++i)
        if (!IsPrintable(text[i])) return false;
    return true;
}

const char* CExecuteMenuSettingsParser::GetText() {
    return BoundedText(nullptr);
}

bool CMenuSettingsParser::Validate() {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    size_t length = 0;
    const char* text = BoundedText(&length);
    // An empty text is refused here, because text[length - 1] below would otherwise read before
    // the start.
    if (!text || length == 0) return false;
    // The last character is left to the terminator test. For "AB." the loop checks A and B, then
    // text[2] is compared with '.'; CCustomDefMenuSettingsParser inherits this and asks for '@'
    // instead.
    for (size_t i = 0; i + 1 < length; ++i)
        if (!IsPrintable(text[i])) return false;
    return text[length - 1] == GetTerminator();
}

const char* CMenuSettingsParser::GetText() {
    return BoundedText(nullptr);
}

bool CUnkownParser::Validate() {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    return true;
}

// Refusing every record makes Parse fail with ObjectRecord on any file that has a nested MOCF
// record at its top level.
bool CNestedMocfParser::Validate() {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    return false;
}

CGen6ObjectRecordParser* CreateObjectRecordParser(const TlvRecord* record, size_t available) {
    if (!record || available < 8) return nullptr;
    switch (TlvType(record)) {
    case MOCF_MAGIC:
    case MOCF_REC_NESTED_MOCF:
        return new (std::nothrow) CNestedMocfParser(record, available);
    case MOCF_REC_FIRMWARE:
    case MOCF_REC_FIRMWARE_ALT:
        return new (std::nothrow) CFirmwareParser(record, available);
    case MOCF_REC_USER_FILE:
        return new (std::nothrow) CUserFileParser(record, available);
    case MOCF_REC_SW_KEYS:
        return new (std::nothrow) CSwKeysParser(record, available);
    case MOCF_REC_CUSTOM_DEF_MENU:
        return new (std::nothrow) CCustomDefMenuSettingsParser(record, available);
    case MOCF_REC_MENU_SETTINGS:
        return new (std::nothrow) CMenuSettingsParser(record, available);
    case MOCF_REC_EXECUTE_MENU:
        return new (std::nothrow) CExecuteMenuSettingsParser(record, available);
    // Types without a rule here, such as the format and digest records, get a parser that accepts
    // them, so null is left to mean a missing header or no memory.
    default:
        return new (std::nothrow) CUnkownParser(record, available);
    }
}

// --- compatible products

bool CMocfReocrdParser::RecordLoaded() const {
    return m_pRecord && m_nAvailable >= 8 && uint64_t(TlvLength(m_pRecord)) <= m_nAvailable - 8;
}

bool CMocfCompatProdParser::Validate() {
    return RecordLoaded() && IsIdListRecord(m_pRecord);
}

uint32_t CMocfCompatProdParser::GetIdCount() const {
    if (!RecordLoaded() || TlvLength(m_pRecord) < 4) return 0;
    uint32_t count = TlvReadU32(TlvValue(m_pRecord));
    // A stored count of 10 in a record of length 12 leaves room for (12 - 4) / 4 = 2 ids, so 2 is
    // returned and GetId stays inside the record.
    uint32_t room = (TlvLength(m_pRecord) - 4) / 4;
    return count < room ? count : room;
}

uint32_t CMocfCompatProdParser::GetId(uint32_t index) const {
    // Zero also stands for an index past the end, so callers should compare with GetIdCount first.
    if (index >= GetIdCount()) return 0;
    return TlvReadU32(TlvValue(m_pRecord) + 4 + 4 * size_t(index));
}

bool CMocfCompatProdParser::IsCompatIdInList(uint32_t id) const {
    uint32_t count = GetIdCount();
    const uint8_t* ids = TlvValue(m_pRecord) + 4;
    for (uint32_t i = 0; i < count; ++i)
        if (TlvReadU32(ids + 4 * size_t(i)) == id) return true;
    return false;
}

// --- the complete check of a Gen6 file

bool CGen6MocfParser::Parse() {
    MOCF_INVARIANT(m_pTlvContainer, kSource);
    if (!CMocfParser::Parse()) return false;

    const TlvRecord* compat = nullptr;
    // CMocfParser::Parse lets a file without this list pass; a Gen6 file must have one.
    if (!FindRecord(MOCF_REC_COMPAT_PRODUCTS, &compat, nullptr)) return Fail(MocfCheck::NoCompatList);

    bool highType = false;
    for (const TlvRecord* r = FirstRecord(); r; r = NextRecord())
        if (TlvType(r) >= MOCF_REC_NESTED_MOCF) highType = true;
    // The second firmware type, 0x60000001, does not count as the image here. Without a 0x60000000
    // record, a list naming both 2 and 3 is refused; either id alone passes.
    if (highType && !FindRecord(MOCF_REC_FIRMWARE, nullptr, nullptr)) {
        CMocfCompatProdParser list(compat, LoadedFrom(compat, m_pTlvContainer, m_nAvailable));
        if (list.IsCompatIdInList(3) && list.IsCompatIdInList(2)) return Fail(MocfCheck::CompatMix, compat);
    }

    int counts[7] = {};
    // Indexes are offsets from MOCF_REC_FIRMWARE. Index 2, the user file, is left out, so a file
    // may hold several of them.
    const int once[] = {0, 1, 3, 4, 5, 6};
    const TlvRecord* repeated = nullptr; // the first record of a once-only type seen twice
    for (const TlvRecord* r = FirstRecord(); r; r = NextRecord()) {
        CGen6ObjectRecordParser* parser =
            CreateObjectRecordParser(r, LoadedFrom(r, m_pTlvContainer, m_nAvailable));
        // The walk gave a record with a loaded header, so null can only mean that memory ran out.
        if (!parser) return Fail(MocfCheck::NoMemory, r);
        bool valid = parser->Validate();
        delete parser;
        if (!valid) return Fail(MocfCheck::ObjectRecord, r);
        uint32_t type = TlvType(r);
        if (type >= MOCF_REC_FIRMWARE && type <= MOCF_REC_UNCHECKED_6) {
            const int index = static_cast<int>(type - MOCF_REC_FIRMWARE);
            // The count is 2 just once per type, and the first repeat is kept. It is reported
            // after the loop, so a later record with bad contents is named in preference to it.
            if (++counts[index] == 2 && !repeated)
                for (int i : once)
                    if (i == index) repeated = r;
        }
    }
    if (WalkOverran()) return Fail(MocfCheck::Bounds);
    if (repeated) return Fail(MocfCheck::Repeated, repeated);
    return true;
}
