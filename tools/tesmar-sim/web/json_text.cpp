#include "json_text.h"

#include "protocol/byte_text.h"

#include <cstdio>

namespace tesmar::web {

std::string json_string(const std::string &bytes) { return byte_text::json_string(bytes); }

std::string to_hex(const std::string &bytes) { return byte_text::packed_hex(bytes); }

std::string json_number(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace tesmar::web
