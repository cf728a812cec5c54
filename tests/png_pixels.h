// Reads back the pictures the program writes, through libpng.
#ifndef UPDATEMAP_TESTS_PNG_PIXELS_H
#define UPDATEMAP_TESTS_PNG_PIXELS_H

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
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

#endif // UPDATEMAP_TESTS_PNG_PIXELS_H
