// Reads back the pictures the program writes, through libpng.
#ifndef UPDATEMAP_TESTS_PNG_PIXELS_H
#define UPDATEMAP_TESTS_PNG_PIXELS_H

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The RGB pixels of a PNG held in png, row by row, with its size; a PNG that cannot be read
// fails the test.
inline std::vector<std::uint8_t> decodePng(const std::string &png, std::uint32_t &width,
                                           std::uint32_t &height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        ADD_FAILURE() << image.message;
        return {};
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    EXPECT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0)
        << image.message;
    width = image.width;
    height = image.height;
    return pixels;
}

// The keyword and text of each tEXt chunk of a PNG held in png, read from the chunks' layout:
// after the 8-byte signature, each chunk is a big-endian 32-bit length, a 4-byte type, the data
// and a 4-byte CRC; a tEXt chunk's data is the keyword, a NUL byte and the text.
inline std::vector<std::pair<std::string, std::string>> pngTexts(const std::string &png) {
    std::vector<std::pair<std::string, std::string>> texts;
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        std::size_t length = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            length = length << 8 | static_cast<unsigned char>(png[at + i]);
        }
        if (at + 12 + length > png.size()) {
            ADD_FAILURE() << "a chunk runs past the end of the PNG";
            break;
        }
        const std::string data = png.substr(at + 8, length);
        if (png.compare(at + 4, 4, "tEXt") == 0) {
            const std::size_t nul = data.find('\0');
            EXPECT_NE(nul, std::string::npos) << "a tEXt chunk without a NUL";
            texts.emplace_back(data.substr(0, nul), data.substr(nul + 1));
        }
        at += 12 + length;
    }
    return texts;
}

#endif // UPDATEMAP_TESTS_PNG_PIXELS_H
