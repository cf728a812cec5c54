// Splits a fuzzer's input into the fields a target needs: small numbers and tables first,
// then the rest as file bytes.
#ifndef UPDATEMAP_FUZZ_FUZZ_INPUT_H
#define UPDATEMAP_FUZZ_FUZZ_INPUT_H

#include "tool/config/translation_table.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t *data, std::size_t size)
        : bytes_(reinterpret_cast<const char *>(data), size) {}

    // The next byte, or 0 when the input is used up.
    std::uint8_t byte() {
        if (bytes_.empty()) {
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return b;
    }
    // The next little-endian 16-bit value.
    std::uint16_t u16() {
        const std::uint8_t low = byte();
        return static_cast<std::uint16_t>(low | byte() << 8);
    }
    // Inserts up to maxPairs (id, value) pairs, their count taken from the input.
    void table(TranslationTable &table, std::uint8_t maxPairs) {
        for (std::uint8_t n = byte() % (maxPairs + 1); n > 0; --n) {
            const std::uint16_t key = u16();
            table.insert(key, u16());
        }
    }
    // A read size for sources, so that short reads are exercised too.
    std::size_t readSize() {
        const std::uint8_t b = byte();
        return b == 0 ? SIZE_MAX : b;
    }
    // The next count bytes (fewer when the input ends first).
    std::string_view take(std::size_t count) {
        const std::string_view part = bytes_.substr(0, count);
        bytes_.remove_prefix(part.size());
        return part;
    }
    // Everything not used yet.
    std::string_view rest() const { return bytes_; }

private:
    std::string_view bytes_;
};

#endif // UPDATEMAP_FUZZ_FUZZ_INPUT_H
