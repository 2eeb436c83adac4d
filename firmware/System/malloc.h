/* The system heap: the kernel's memory pool 0 over a 12,000-byte static array. */
#ifndef SYSTEM_MALLOC_H
#define SYSTEM_MALLOC_H

#include <stdlib.h>

void malloc_init(void);

#endif
