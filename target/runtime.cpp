/*
 * The C library functions the firmware relies on, for the chip build. The
 * compiler also calls memcpy and memset by itself for structure copies and
 * clears, so they must exist even where no firmware source names them.
 *
 * Built with -fno-builtin and -fno-tree-loop-distribute-patterns: otherwise
 * GCC turns these very loops back into calls to memcpy and memset.
 */
#include <stdint.h>
#include <string.h>

extern "C" {

void *memcpy(void *destination, const void *source, size_t count) {
    unsigned char *d = static_cast<unsigned char *>(destination);
    const unsigned char *s = static_cast<const unsigned char *>(source);
    /* Whole words when both ends are word-aligned: stacks and rings are. */
    if (((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) & 3u) == 0) {
        for (; count >= 4; count -= 4, d += 4, s += 4)
            *reinterpret_cast<uint32_t *>(d) = *reinterpret_cast<const uint32_t *>(s);
    }
    while (count--) *d++ = *s++;
    return destination;
}

void *memset(void *destination, int value, size_t count) {
    unsigned char *d = static_cast<unsigned char *>(destination);
    const unsigned char byte = static_cast<unsigned char>(value);
    if ((reinterpret_cast<uintptr_t>(d) & 3u) == 0) {
        const uint32_t word = byte * 0x01010101u;
        for (; count >= 4; count -= 4, d += 4) *reinterpret_cast<uint32_t *>(d) = word;
    }
    while (count--) *d++ = byte;
    return destination;
}

size_t strlen(const char *text) {
    const char *end = text;
    while (*end) ++end;
    return static_cast<size_t>(end - text);
}

} // extern "C"
