// Bytes as text, the same in every log line, page and tool output that
// shows them: spaced hex ("02 4D 0A"), packed hex ("024d0a": GDB's remote
// protocol, digests, the page's memory dumps) and JSON strings of ISO 8859-1
// bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tesmar::byte_text {

// Upper-case hex pairs separated by single spaces; "" for no bytes.
std::string spaced_hex(std::span<const uint8_t> bytes);
// Lower-case hex pairs, nothing between them.
std::string packed_hex(std::span<const uint8_t> bytes);
std::string packed_hex(const std::string &bytes);
// A JSON string: each byte becomes the code point of the same value ("ú" for
// 0xFA); quote, backslash, controls and bytes from 0x7F on as escapes.
std::string json_string(const std::string &bytes_latin1);

}  // namespace tesmar::byte_text
