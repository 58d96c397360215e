// Walks, counts and finds the TLV records inside one container record, in place in the
// caller's buffer. Every walk is bounded by the bytes the caller says are loaded: a record or
// container that would pass them ends the walk and marks it as overrun.
#pragma once

#include <cstddef>
#include <cstdint>

// Little-endian fields of an in-place record (the buffer need not be aligned).
inline uint32_t TlvReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t TlvPadding(uint32_t length) {
    return (4u - (length & 3u)) & 3u;
}
// Bytes a record occupies: header, value, padding (64-bit: a length near 4 GiB cannot wrap).
inline uint64_t TlvStep(uint32_t length) {
    return 8u + uint64_t(length) + TlvPadding(length);
}

// A record in place: the 8-byte header (type, length), then the value and its padding.
struct TlvRecord {
    uint8_t header[8];
    uint32_t Type() const { return TlvReadU32(header); }
    uint32_t Length() const { return TlvReadU32(header + 4); }
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this); }
    const uint8_t* Value() const { return Bytes() + 8; }
};
inline const TlvRecord* AsTlvRecord(const void* p) {
    return static_cast<const TlvRecord*>(p);
}
inline uint32_t TlvType(const TlvRecord* record) {
    return record->Type();
}
inline uint32_t TlvLength(const TlvRecord* record) {
    return record->Length();
}
inline const uint8_t* TlvValue(const TlvRecord* record) {
    return record->Value();
}

struct TlvObjectFind {
    const TlvRecord* pRecord; // current record of the walk
    int32_t nRemaining;       // bytes of the container's value from pRecord to its end
};

class CTlvContainerParser {
  public:
    // container: the record holding the records to walk; available: bytes loaded from it on.
    CTlvContainerParser(const void* container, size_t available);

    const TlvRecord* GetTlvContainer() const;
    uint32_t GetLength() const; // 0 when not even the header is loaded
    const uint8_t* GetValue() const { return m_pTlvContainer ? m_pTlvContainer->Value() : nullptr; }
    size_t GetAvailable() const { return m_nAvailable; }

    // Null when the container holds no record that lies within it.
    const TlvRecord* FirstRecord();
    // Null at the end; also null (walk state unchanged) when the next record would pass the
    // end of the container.
    const TlvRecord* NextRecord();
    // First record of the type and its 1-based position (position may be null). The walk
    // state is the same afterwards; on failure nothing is written.
    bool FindRecord(uint32_t type, const TlvRecord** record, int32_t* position);

    // Walks all records; false when this container or any walk over it ran past its bounds.
    bool WalkInBounds();
    // True once a walk met a record or container that does not fit.
    bool WalkOverran() const { return m_bWalkOverran; }

  protected:
    const TlvRecord* m_pTlvContainer;
    TlvObjectFind m_ObjectFind;
    size_t m_nAvailable;
    bool m_bWalkOverran;

  private:
    // Starts a walk in m_ObjectFind and returns the first record (or null).
    const TlvRecord* StartWalk();
    // The record following the current one, or null; m_ObjectFind is advanced only on success.
    const TlvRecord* Step();
};
