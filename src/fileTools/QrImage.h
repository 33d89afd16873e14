#pragma once

#include <string>

namespace kestrix::qrimage {

// The PNG bytes of a QR symbol holding `text` exactly (its UTF-8 bytes, line
// feeds included): dark modules on a light ground, with a quiet zone, large
// enough to stay readable when scaled down to 200 x 200 pixels. Throws
// std::runtime_error when the text does not fit a symbol or encoding fails.
std::string encodePng(const std::string& text);

}  // namespace kestrix::qrimage
