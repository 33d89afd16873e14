/*
 * Encodes bytes as a QR symbol and renders it as a greyscale PNG held in memory. encodePng asks
 * libqrencode for the module grid, paints each dark module as a square block into a light pixel
 * buffer, and hands that buffer to writePng. libpng then pushes its output through appendToString
 * into the result string. Failures on either library's side surface as std::runtime_error.
 */
#include "src/fileTools/QrImage.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kestrix::qrimage {
namespace {

constexpr int kQuietZoneModules = 4;
constexpr int kPixelsPerModule = 8;
constexpr std::uint8_t kDark = 0x00;
constexpr std::uint8_t kLight = 0xff;

// The symbol is allocated by libqrencode, so it has to be released with QRcode_free rather than
// delete.
struct QrCodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

void appendToString(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    try {
        // Growing the string may throw, and an exception must not unwind through libpng's C
        // frames. png_error reports the failure by jumping back to the setjmp in writePng instead.
        out->append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
        png_error(png, "out of memory");
    }
}

// The output is a string, so there is nothing to flush. Passing null instead would select libpng's
// stdio flush, which treats the io pointer as a FILE*.
void flushNothing(png_structp) {}

// One 8-bit grey sample per pixel, rows of `side` pixels.
std::string writePng(const std::vector<std::uint8_t>& pixels, int side) {
    std::string out;
    std::vector<png_const_bytep> rows(static_cast<std::size_t>(side));
    for (int y = 0; y < side; ++y) {
        // Row pointers refer into `pixels` without copying, so the buffer must stay alive and
        // unresized until the image is written.
        rows[static_cast<std::size_t>(y)] = pixels.data() + static_cast<std::size_t>(y) * side;
    }

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        throw std::runtime_error("cannot create a PNG writer");
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("cannot create a PNG writer");
    }
    // Every object with a destructor lives above this point: a libpng error
    // jumps back here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot encode the QR image as PNG");
    }
    png_set_write_fn(png, &out, appendToString, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string encodePng(const std::string& text) {
    // 8-bit mode over the raw bytes: the payload must come back byte for
    // byte, and the mode-guessing encoders stop at NUL and may re-code text.
    errno = 0;
    std::unique_ptr<QRcode, QrCodeDeleter> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code) {
        // Saved first, because building the message below may itself change errno.
        const int error = errno;
        throw std::runtime_error(std::string("cannot build the QR code: ") +
                                 (error ? std::strerror(error) : "unknown error"));
    }

    // The quiet zone is added on both sides. A symbol 21 modules wide gives 21 + 8 = 29 modules,
    // and 29 * 8 = 232 pixels per side.
    const int modules = code->width + 2 * kQuietZoneModules;
    const int side = modules * kPixelsPerModule;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, kLight);
    for (int my = 0; my < code->width; ++my) {
        for (int mx = 0; mx < code->width; ++mx) {
            // Bit 0 of each libqrencode module byte is "dark".
            if (!(code->data[my * code->width + mx] & 1)) {
                continue;
            }
            // Module (0, 0) starts at pixel (32, 32), just inside the quiet zone.
            const int top = (my + kQuietZoneModules) * kPixelsPerModule;
            const int left = (mx + kQuietZoneModules) * kPixelsPerModule;
            for (int y = top; y < top + kPixelsPerModule; ++y) {
                std::memset(pixels.data() + static_cast<std::size_t>(y) * side + left, kDark,
                            kPixelsPerModule);
            }
        }
    }
    return writePng(pixels, side);
}

}  // namespace kestrix::qrimage
