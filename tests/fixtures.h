// Builds map and statics bytes from readable descriptions, and reads them back, for tests.
#ifndef UPDATEMAP_TESTS_FIXTURES_H
#define UPDATEMAP_TESTS_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// Bytes from a fixed-seed generator, none of them NUL, as a binary file without NUL bytes
// would hold.
inline std::string noisyBytes(std::size_t count, std::uint32_t seed) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 1103515245U + 12345U;
        const auto b = static_cast<char>((seed >> 16) & 0xFF);
        bytes += b == '\0' ? '\x01' : b;
    }
    return bytes;
}

// Little-endian bytes of a 16-bit value.
inline std::string u16(std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// Little-endian bytes of a 32-bit value.
inline std::string u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v)) + u16(static_cast<std::uint16_t>(v >> 16));
}

// Reads a little-endian 16-bit value at offset of bytes.
inline std::uint16_t get16(const std::string &bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes.at(offset)) |
                                      static_cast<std::uint8_t>(bytes.at(offset + 1)) << 8);
}

// Reads a little-endian 32-bit value at offset of bytes.
inline std::uint32_t get32(const std::string &bytes, std::size_t offset) {
    return get16(bytes, offset) | static_cast<std::uint32_t>(get16(bytes, offset + 2)) << 16;
}

// A map cell: terrain id and the byte after it.
struct Cell {
    std::uint16_t id;
    std::uint8_t z;
};

// A 196-byte map block: a header and 64 cells, cell i being cells[i % cells.size()].
inline std::string mapBlock(std::uint32_t header, const std::vector<Cell> &cells) {
    std::string block = u32(header);
    for (std::size_t i = 0; i < 64; ++i) {
        const Cell &c = cells[i % cells.size()];
        block += u16(c.id) + static_cast<char>(c.z);
    }
    return block;
}

// Terrain id of cell (0 to 63) of block in a map.
inline std::uint16_t cellId(const std::string &map, std::size_t block, std::size_t cell) {
    return get16(map, block * 196 + 4 + cell * 3);
}

// A statics index entry.
struct Entry {
    std::uint32_t offset, length, extra;
    bool operator==(const Entry &o) const {
        return offset == o.offset && length == o.length && extra == o.extra;
    }
};

// The 12 bytes of an index entry.
inline std::string entry(const Entry &e) {
    return u32(e.offset) + u32(e.length) + u32(e.extra);
}

// An index made of entries.
inline std::string index(const std::vector<Entry> &entries) {
    std::string bytes;
    for (const Entry &e : entries) {
        bytes += entry(e);
    }
    return bytes;
}

// The whole entries of an index.
inline std::vector<Entry> entries(const std::string &index) {
    std::vector<Entry> out;
    for (std::size_t p = 0; p + 12 <= index.size(); p += 12) {
        out.push_back({get32(index, p), get32(index, p + 4), get32(index, p + 8)});
    }
    return out;
}

// A static record: art id, three bytes (x, y, z) and hue.
struct Record {
    std::uint16_t art;
    std::uint8_t x, y, z;
    std::uint16_t hue;
    bool operator==(const Record &o) const {
        return art == o.art && x == o.x && y == o.y && z == o.z && hue == o.hue;
    }
};

// The 7 bytes of a record.
inline std::string record(const Record &r) {
    return u16(r.art) + static_cast<char>(r.x) + static_cast<char>(r.y) + static_cast<char>(r.z) +
           u16(r.hue);
}

// Data bytes made of records.
inline std::string records(const std::vector<Record> &rs) {
    std::string bytes;
    for (const Record &r : rs) {
        bytes += record(r);
    }
    return bytes;
}

// The record at offset of data.
inline Record recordAt(const std::string &data, std::size_t offset) {
    return {get16(data, offset), static_cast<std::uint8_t>(data.at(offset + 2)),
            static_cast<std::uint8_t>(data.at(offset + 3)),
            static_cast<std::uint8_t>(data.at(offset + 4)), get16(data, offset + 5)};
}

} // namespace fixture

#endif // UPDATEMAP_TESTS_FIXTURES_H
