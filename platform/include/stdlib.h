/* The system allocator (defined by the firmware over its static heap). */
#ifndef TESMAR_STDLIB_H
#define TESMAR_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *malloc(size_t size);
void free(void *block);

#ifdef __cplusplus
}
#endif

#endif
