// Little-endian 16- and 32-bit fields of the data files, read and written at any alignment.
#ifndef UPDATEMAP_TOOL_LITTLE_ENDIAN_H
#define UPDATEMAP_TOOL_LITTLE_ENDIAN_H

#include <cstdint>
#include <cstring>

namespace le {

// True on hosts that store numbers little-endian, where a field is a plain copy.
constexpr bool kHostIsLittle =
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) &&                                    \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    false;
#else
    true;
#endif

// The 16-bit field at p.
inline std::uint16_t load16(const std::uint8_t *p) {
    if (kHostIsLittle) {
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Stores v as the 16-bit field at p, one store on a little-endian host. The two byte stores
// are not merged by every compiler, and std::memcpy would become a checked call with
// _FORTIFY_SOURCE=3 wherever the buffer's size is known only at run time; the built-in is
// neither.
inline void store16(std::uint8_t *p, std::uint16_t v) {
    if (kHostIsLittle) {
        __builtin_memcpy(p, &v, sizeof v);
        return;
    }
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The 32-bit field at p.
inline std::uint32_t load32(const std::uint8_t *p) {
    return load16(p) | static_cast<std::uint32_t>(load16(p + 2)) << 16;
}

// Stores v as the 32-bit field at p.
inline void store32(std::uint8_t *p, std::uint32_t v) {
    store16(p, static_cast<std::uint16_t>(v));
    store16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

} // namespace le

#endif // UPDATEMAP_TOOL_LITTLE_ENDIAN_H
