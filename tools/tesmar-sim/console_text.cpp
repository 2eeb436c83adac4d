#include "console_text.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

namespace tesmar::cli {

bool terminal_speaks_utf8(int fd) {
    if (!isatty(fd)) return false;
    // Ask the user's locale without leaving it set for the rest of the program.
    const char *current = std::setlocale(LC_CTYPE, nullptr);
    std::string saved = current ? current : "C";
    bool utf8 = false;
    if (std::setlocale(LC_CTYPE, "")) {
        const char *codeset = nl_langinfo(CODESET);
        utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    }
    std::setlocale(LC_CTYPE, saved.c_str());
    return utf8;
}

std::string latin1_to_utf8(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Utf8ToLatin1::feed(const std::string &utf8) {
    std::string out;
    for (unsigned char c : utf8) {
        if (pending_ > 0) {
            if ((c & 0xC0) == 0x80) {
                code_ = (code_ << 6) | (c & 0x3F);
                if (--pending_ == 0) out += code_ <= 0xFF ? static_cast<char>(code_) : '?';
                continue;
            }
            out += '?';   // the sequence broke off; this byte starts afresh
            pending_ = 0;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c & 0xE0) == 0xC0) {
            code_ = c & 0x1F;
            pending_ = 1;
        } else if ((c & 0xF0) == 0xE0) {
            code_ = c & 0x0F;
            pending_ = 2;
        } else if ((c & 0xF8) == 0xF0) {
            code_ = c & 0x07;
            pending_ = 3;
        } else {
            out += '?';
        }
    }
    return out;
}

}  // namespace tesmar::cli
