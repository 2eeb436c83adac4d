/* The three C library functions the firmware uses. */
#ifndef TESMAR_STRING_H
#define TESMAR_STRING_H

#include <stddef.h>

extern "C" {
void *memcpy(void *destination, const void *source, size_t count);
void *memset(void *destination, int value, size_t count);
size_t strlen(const char *text);
}

#endif
