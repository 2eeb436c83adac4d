// JSON text for the page: strings of ISO 8859-1 bytes, hex, numbers.
#pragma once

#include <string>

namespace tesmar::web {

// Each byte becomes the code point of the same value ("ú" for 0xFA).
std::string json_string(const std::string &bytes_latin1);
std::string to_hex(const std::string &bytes);
// A number with this many decimals.
std::string json_number(double v, int decimals);

}  // namespace tesmar::web
