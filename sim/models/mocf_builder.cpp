/*
 * Builds firmware container files in memory for tests, sound ones as well as ones damaged on
 * purpose through MocfFaults. Values are encoded as type-length-value records, gathered as chunks
 * with the head records first, and joined by Assemble behind an 8-byte header. The digest is
 * computed while the records are joined and written into its reserved place afterwards, so faults
 * applied earlier are covered by it and those applied later are not. ResealDigest repeats that
 * calculation on finished bytes that a caller has edited.
 */
#include "models/mocf_builder.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// A plain, unhurried SHA-1: the reference the library's fast one is checked against.
class SimpleSha1 {
  public:
    SimpleSha1() { std::memcpy(m_h, kInit, sizeof m_h); }

    void Add(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            m_block[m_used++] = data[i];
            m_bits += 8;
            if (m_used == 64) Compress();
        }
    }

    // Ends the hash and leaves the state used up, so an object serves for one message. The bit
    // count is copied first because Add counts the padding bytes too. A 55-byte message reaches 56
    // with the 0x80 byte and needs no zeros; a 60-byte one fills its block with zeros, is
    // compressed, and takes 56 more in a second block. The eight length bytes then trigger the
    // last Compress.
    std::array<uint8_t, 20> Finish() {
        uint64_t bits = m_bits;
        uint8_t one = 0x80;
        Add(&one, 1);
        uint8_t zero = 0;
        while (m_used != 56)
            Add(&zero, 1);
        for (int i = 7; i >= 0; --i) {
            uint8_t b = static_cast<uint8_t>(bits >> (8 * i));
            Add(&b, 1);
        }
        std::array<uint8_t, 20> out{};
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 4; ++j)
                out[4 * i + j] = static_cast<uint8_t>(m_h[i] >> (24 - 8 * j));
        return out;
    }

  private:
    static constexpr uint32_t kInit[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    // n must lie between 1 and 31, since a shift by 32 is undefined.
    static uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

    void Compress() {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t)
            w[t] = (uint32_t(m_block[4 * t]) << 24) | (uint32_t(m_block[4 * t + 1]) << 16) |
                   (uint32_t(m_block[4 * t + 2]) << 8) | uint32_t(m_block[4 * t + 3]);
        for (int t = 16; t < 80; ++t)
            w[t] = Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            uint32_t tmp = Rol(a, 5) + f + e + w[t] + k;
            e = d;
            d = c;
            c = Rol(b, 30);
            b = a;
            a = tmp;
        }
        m_h[0] += a;
        m_h[1] += b;
        m_h[2] += c;
        m_h[3] += d;
        m_h[4] += e;
        m_used = 0;
    }

    uint32_t m_h[5];
    uint8_t m_block[64] = {};
    size_t m_used = 0;
    uint64_t m_bits = 0;
};

// The digest record cannot cover itself. For these types the whole record is skipped, header and
// padding included.
bool LeftOutOfDigest(uint32_t type) {
    return type == kRecDigest || type == kRecTrailing2 || type == kRecTrailing3;
}

// One fully encoded record; the type is kept beside the bytes so that Assemble can choose what to
// hash without parsing them.
struct Chunk {
    uint32_t type;
    Bytes bytes;
};

Chunk MakeChunk(const MocfRecord& r, uint8_t padByte) {
    Chunk c{r.type, {}};
    if (r.lengthField) {
        // Only the stored length is false here: the bytes that follow still match the real value,
        // so a reader trusting the field lands in the wrong place.
        c.bytes = TlvWithLength(r.type, *r.lengthField, r.value);
        // keep the requested padding content
        size_t pad = TlvPadding(static_cast<uint32_t>(r.value.size()));
        for (size_t i = 0; i < pad; ++i)
            c.bytes[c.bytes.size() - 1 - i] = padByte;
    } else {
        c.bytes = Tlv(r.type, r.value, padByte);
    }
    return c;
}

// Head records of a file in the order its faults ask for.
std::vector<Chunk> HeadChunks(const MocfFile& f) {
    const MocfFaults& x = f.faults;
    std::vector<Chunk> format, digest, compat;
    if (!x.noFormat) {
        Bytes v = f.format;
        if (!v.empty()) v[0] = static_cast<uint8_t>(x.formatFirstByte);
        format.push_back({kRecFormat, Tlv(kRecFormat, v, x.padByte)});
    }
    // The zeros only reserve room; Assemble fills in the digest once the other records are hashed.
    if (f.withDigest) digest.push_back({kRecDigest, Tlv(kRecDigest, Bytes(x.digestLength, 0), x.padByte)});
    if (f.withCompatList) {
        Bytes v = IdListValue(f.compatIds);
        // The delta changes the count but not the ids: two ids with a delta of -1 are stored as
        // count 1 followed by both ids. The first four bytes exist even for an empty list, because
        // IdListValue writes the count first.
        uint32_t count = static_cast<uint32_t>(static_cast<int64_t>(f.compatIds.size()) + x.compatCountDelta);
        v[0] = static_cast<uint8_t>(count);
        v[1] = static_cast<uint8_t>(count >> 8);
        v[2] = static_cast<uint8_t>(count >> 16);
        v[3] = static_cast<uint8_t>(count >> 24);
        compat.push_back({kRecCompatProducts, Tlv(kRecCompatProducts, v, x.padByte)});
    }
    std::vector<Chunk> out;
    auto take = [&out](std::vector<Chunk>& v) {
        for (auto& c : v)
            out.push_back(std::move(c));
        // Clearing makes a second take of the same list add nothing. With both order flags set the
        // result is therefore digest, format, compat; with digestAfterCompatList alone it is
        // format, compat, digest.
        v.clear();
    };
    if (x.formatAfterDigest) {
        take(digest);
        take(format);
    } else {
        take(format);
    }
    if (x.digestAfterCompatList) {
        take(compat);
        take(digest);
    } else {
        take(digest);
        take(compat);
    }
    return out;
}

Bytes Assemble(const MocfFaults& x, const std::vector<Chunk>& chunks) {
    uint64_t length = 0;
    for (const Chunk& c : chunks)
        length += c.bytes.size();
    Bytes file;
    file.reserve(static_cast<size_t>(length) + 8);
    PutLe32(file, x.magic);
    // The length leaves out the 8 header bytes. The header is hashed as written, so a falsified
    // magic or length still gets a matching digest.
    PutLe32(file, static_cast<uint32_t>(static_cast<int64_t>(length) + x.containerLengthDelta));
    size_t digestAt = SIZE_MAX;
    SimpleSha1 sha;
    sha.Add(file.data(), 8);
    for (const Chunk& c : chunks) {
        // Taken before the append, so file.size() is where the record starts and 8 more skips its
        // type and length. Only the first digest record is filled in.
        if (c.type == kRecDigest && digestAt == SIZE_MAX) digestAt = file.size() + 8;
        if (!LeftOutOfDigest(c.type)) sha.Add(c.bytes.data(), c.bytes.size());
        Append(file, c.bytes);
    }
    if (digestAt != SIZE_MAX) {
        std::array<uint8_t, 20> d = sha.Finish();
        // A digestLength of 16 receives the first 16 bytes only; with 24 the last four stay zero.
        size_t n = x.digestLength < 20 ? x.digestLength : 20;
        std::memcpy(file.data() + digestAt, d.data(), n);
        if (x.corruptDigest && n > 0) file[digestAt] ^= 0x01;
    }
    // Truncation comes last, so the stored length and digest still describe the whole file.
    if (x.truncateTo < file.size()) file.resize(x.truncateTo);
    return file;
}

} // namespace

void PutLe32(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 24));
}

uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// more must not be the same vector as out, as insert does not allow a range from its own
// container.
void Append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// The length field counts the value alone, neither the header nor the padding.
Bytes Tlv(uint32_t type, const Bytes& value, uint8_t padByte) {
    Bytes out;
    uint32_t len = static_cast<uint32_t>(value.size());
    out.reserve(8 + value.size() + 3);
    PutLe32(out, type);
    PutLe32(out, len);
    Append(out, value);
    out.insert(out.end(), TlvPadding(len), padByte);
    return out;
}

Bytes TlvWithLength(uint32_t type, uint32_t lengthField, const Bytes& value) {
    Bytes out = Tlv(type, value);
    out[4] = static_cast<uint8_t>(lengthField);
    out[5] = static_cast<uint8_t>(lengthField >> 8);
    out[6] = static_cast<uint8_t>(lengthField >> 16);
    out[7] = static_cast<uint8_t>(lengthField >> 24);
    return out;
}

// The closing NUL belongs to the value and is counted in its length: "1.2" gives 4 bytes.
Bytes TextValue(const std::string& text) {
    Bytes v(text.begin(), text.end());
    v.push_back(0);
    return v;
}

Bytes IdListValue(const std::vector<uint32_t>& ids) {
    Bytes v;
    PutLe32(v, static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids)
        PutLe32(v, id);
    return v;
}

// The three sub-records are each padded on their own, and that inner padding counts towards the
// length of the enclosing record.
Bytes FirmwareValue(const std::vector<uint32_t>& ids, const std::string& version, const Bytes& image) {
    Bytes v = Tlv(kSubCompatIds, IdListValue(ids));
    Append(v, Tlv(kSubVersion, TextValue(version)));
    Append(v, Tlv(kSubImage, image));
    return v;
}

Bytes UserFileValue(const std::string& name, const Bytes& data) {
    Bytes v = Tlv(0, TextValue(name));
    Append(v, Tlv(1, data));
    return v;
}

// A xorshift generator: the same seed gives the same bytes on every run, and a shorter size gives
// a prefix of a longer one. The multiplier is odd, so different seeds start from different states.
Bytes PatternBytes(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

std::array<uint8_t, 20> Sha1Digest(const uint8_t* data, size_t size) {
    SimpleSha1 sha;
    sha.Add(data, size);
    return sha.Finish();
}

// Returns false with the file unchanged when the records do not fit the container exactly or no
// 20-byte digest record is found. Bytes beyond the stored container length are neither hashed nor
// touched.
bool ResealDigest(Bytes& file) {
    if (file.size() < 8) return false;
    uint64_t length = GetLe32(file.data() + 4);
    if (length + 8 > file.size()) return false;
    SimpleSha1 sha;
    sha.Add(file.data(), 8);
    size_t pos = 8, end = static_cast<size_t>(length) + 8, digestAt = SIZE_MAX;
    while (pos < end) {
        if (end - pos < 8) return false;
        uint32_t type = GetLe32(file.data() + pos);
        uint64_t len = GetLe32(file.data() + pos + 4);
        // Summed in 64 bits, so a length near 0xFFFFFFFF cannot wrap to a small step and pass the
        // check below.
        uint64_t step = 8 + len + TlvPadding(static_cast<uint32_t>(len));
        if (step > end - pos) return false;
        if (type == kRecDigest && len == 20 && digestAt == SIZE_MAX) digestAt = pos + 8;
        if (!LeftOutOfDigest(type)) sha.Add(file.data() + pos, static_cast<size_t>(step));
        pos += static_cast<size_t>(step);
    }
    if (digestAt == SIZE_MAX) return false;
    std::array<uint8_t, 20> d = sha.Finish();
    std::memcpy(file.data() + digestAt, d.data(), d.size());
    return true;
}

MocfFile& MocfFile::AddFirmware(uint32_t type, const std::string& version, const Bytes& image,
                                const std::vector<uint32_t>& ids) {
    // The ids are encoded at once: changing compatIds later affects the head list but not firmware
    // records already added.
    return AddRecord(type, FirmwareValue(ids.empty() ? compatIds : ids, version, image));
}

MocfFile& MocfFile::AddUserFile(const std::string& name, const Bytes& data) {
    return AddRecord(kRecUserFile, UserFileValue(name, data));
}

MocfFile& MocfFile::AddText(uint32_t type, const std::string& text) {
    return AddRecord(type, TextValue(text));
}

MocfFile& MocfFile::AddRecord(uint32_t type, const Bytes& value) {
    MocfRecord r;
    r.type = type;
    r.value = value;
    records.push_back(std::move(r));
    return *this;
}

// Takes a prepared record, which lets the caller set lengthField to a false length.
MocfFile& MocfFile::AddRecord(const MocfRecord& record) {
    records.push_back(record);
    return *this;
}

Bytes MocfFile::Build() const {
    std::vector<Chunk> chunks = HeadChunks(*this);
    for (const MocfRecord& r : records)
        chunks.push_back(MakeChunk(r, faults.padByte));
    return Assemble(faults, chunks);
}

// The outer part is the header, head records, outer records and up to two trailing records; nested
// images follow. Trailing records count in outerSize although the digest skips them, while nested
// images are hashed.
Bytes BuildMultiImage(const MocfFile& outer, const std::vector<Bytes>& nested, int trailingCount,
                      MultiImageLayout* layout) {
    std::vector<Chunk> chunks = HeadChunks(outer);
    for (const MocfRecord& r : outer.records)
        chunks.push_back(MakeChunk(r, outer.faults.padByte));
    for (int i = 0; i < trailingCount && i < 2; ++i) {
        uint32_t type = i == 0 ? kRecTrailing2 : kRecTrailing3;
        chunks.push_back({type, Tlv(type, PatternBytes(256, 0x5100 + i))});
    }
    size_t outerSize = 8;
    for (const Chunk& c : chunks)
        outerSize += c.bytes.size();
    MultiImageLayout lay;
    lay.outerSize = outerSize;
    size_t at = outerSize;
    for (const Bytes& image : nested) {
        chunks.push_back({kRecNestedImage, Tlv(kRecNestedImage, image)});
        // Offset and size cover the whole record, so the nested file itself begins 8 bytes further
        // on. With an outerSize of 108 and a first record of 40 bytes, the entries start at 108
        // and 148. Truncation by Assemble is not reflected here.
        lay.nestedImages.emplace_back(at, chunks.back().bytes.size());
        at += chunks.back().bytes.size();
    }
    if (layout) *layout = lay;
    return Assemble(outer.faults, chunks);
}

Bytes MakeFirmwareFile(uint32_t compatId, const std::string& version, size_t imageSize, uint32_t seed) {
    MocfFile f;
    // Must be set before AddFirmware, which falls back to these ids when given none.
    f.compatIds = {compatId};
    f.AddFirmware(kRecFirmware, version, PatternBytes(imageSize, seed));
    return f.Build();
}

bool WriteBytesToFile(const std::string& path, const Bytes& bytes) {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // Buffered data may reach the disk only at the close, so a failure there counts as a failed
    // write. A partly written file is left in place.
    if (std::fclose(fp) != 0) ok = false;
    return ok;
}

} // namespace sim
