// The console speaks ISO 8859-1 ("Número" has the single byte 0xFA). A
// terminal whose locale is UTF-8 shows each byte as the character it is, and
// what is typed there reaches the board as ISO 8859-1 again. Captures and TCP
// ports carry the raw bytes.
#pragma once

#include <string>

namespace tesmar::cli {

// True when fd is a terminal and the user's locale (LC_ALL, LC_CTYPE, LANG)
// uses UTF-8.
bool terminal_speaks_utf8(int fd);

// Every byte as the UTF-8 encoding of the ISO 8859-1 character of that value.
std::string latin1_to_utf8(const std::string &bytes);

// UTF-8 typed at a terminal back to ISO 8859-1, across reads: a character
// split between two reads is completed by the next. Characters beyond U+00FF
// and malformed sequences become '?'.
class Utf8ToLatin1 {
public:
    std::string feed(const std::string &utf8);

private:
    unsigned code_ = 0;
    int pending_ = 0;   // continuation bytes still expected
};

}  // namespace tesmar::cli
