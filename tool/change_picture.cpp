#include "tool/change_picture.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <new>
#include <string>

namespace {

// Pixel bytes up to which a picture is stored without compression.
constexpr std::uint64_t kStoredPictureBytes = std::uint64_t{2} << 20;

// Blue of a pixel that has a cell in a region.
constexpr std::uint8_t kRegionBlue = 96;

// The colour of a share: 0 when nothing changed, else 64 plus up to 191 in proportion to
// changed out of covered, rounded to nearest.
std::uint8_t share(std::uint64_t changed, std::uint64_t covered) {
    if (changed == 0) {
        return 0;
    }
    return static_cast<std::uint8_t>(64 + (191 * changed + covered / 2) / covered);
}

// Where libpng's output goes, and what went wrong on the way. libpng reports its own errors
// by a long jump, so everything it may jump over is plain data.
struct PngContext {
    ByteSink *out;
    Status status; // the first failed write; later writes are skipped
    std::string error;
};

void writePng(png_structp png, png_bytep data, std::size_t length) {
    auto *context = static_cast<PngContext *>(png_get_io_ptr(png));
    if (context->status.ok()) {
        context->status = context->out->write(data, length);
    }
}

void flushPng(png_structp) {}

[[noreturn]] void failPng(png_structp png, png_const_charp message) {
    static_cast<PngContext *>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void warnPng(png_structp, png_const_charp) {}

} // namespace

ChangePicture::ChangePicture(const MapGeometry &geometry, std::uint32_t scale,
                             const RegionSet *regions)
    : shift_(scale >= 8   ? 3
             : scale >= 4 ? 2
             : scale >= 2 ? 1
                          : 0),
      width_(geometry.width >> shift_), height_(geometry.height >> shift_), regions_(regions),
      pixels_(static_cast<std::uint8_t *>(std::calloc(std::size_t{3} * width_ * height_, 1))) {
    if (!pixels_) {
        throw std::bad_alloc();
    }
}

void ChangePicture::addSpilled(std::size_t pixel, std::uint64_t covered, std::uint64_t changed) {
    std::uint8_t *p = &pixels_[3 * pixel];
    Counts &c = spilled_[pixel];
    if (p[kCovered] != kSpilled) {
        c.changed = p[kChanged];
        c.covered = p[kCovered];
        p[kCovered] = kSpilled;
    }
    c.changed += changed;
    c.covered += covered;
}

ChangePicture::Counts ChangePicture::records(std::size_t pixel) const {
    const std::uint8_t *p = &pixels_[3 * pixel];
    if (p[kCovered] == kSpilled) {
        return spilled_.at(pixel);
    }
    return Counts{p[kChanged], p[kCovered]};
}

void ChangePicture::fillRow(std::uint32_t py, std::uint8_t *row) const {
    const std::uint64_t cells = std::uint64_t{1} << (2 * shift_);
    const std::size_t first = std::size_t{py} * width_;
    for (std::size_t px = 0; px < width_; ++px) {
        const Counts r = records(first + px);
        row[3 * px] = share(pixels_[3 * (first + px)], cells);
        row[3 * px + 1] = share(r.changed, r.covered);
        row[3 * px + 2] = 0;
    }
    if (regions_ != nullptr) {
        const std::uint64_t y1 = std::uint64_t{py} << shift_;
        regions_->forEachSpan(y1, y1 + scale() - 1, [&](std::uint64_t x1, std::uint64_t x2) {
            for (std::uint64_t px = x1 >> shift_; px <= x2 >> shift_; ++px) {
                row[3 * px + 2] = kRegionBlue;
            }
        });
    }
}

namespace {

// Encodes the rows that fill gives, after setting up png; false when libpng failed. Holds
// nothing that a long jump out of libpng could leak.
template <class Fill>
bool encodePng(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height,
               std::uint8_t *row, const Fill &fill) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A picture of a block per pixel is small (1.3 MiB for the largest map) and is stored as
    // it is, since compressing it would cost more time than the passes' own picture work; a
    // finer one, up to 64 times larger, gets the fastest compression without a row filter,
    // which shrinks its runs of one colour well.
    const std::uint64_t rawBytes = std::uint64_t{3} * width * height;
    png_set_compression_level(png, rawBytes <= kStoredPictureBytes ? 0 : 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (std::uint32_t py = 0; py < height; ++py) {
        fill(py, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

} // namespace

Status ChangePicture::write(ByteSink &out) const {
    PngContext context{&out, Status(), std::string()};
    std::vector<std::uint8_t> row(std::size_t{3} * width_);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, failPng, warnPng);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return Status::error("change picture", "cannot start the PNG encoder: out of memory");
    }
    png_set_write_fn(png, &context, writePng, flushPng);
    const bool encoded = encodePng(png, info, width_, height_, row.data(),
                                   [this](std::uint32_t py, std::uint8_t *r) { fillRow(py, r); });
    png_destroy_write_struct(&png, &info);
    if (!context.status.ok()) {
        return context.status;
    }
    if (!encoded) {
        return Status::error("change picture", "cannot encode the PNG: " + context.error);
    }
    return Status();
}
