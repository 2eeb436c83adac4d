/*
 * The system's only heap. The kernel takes every thread stack and thread
 * record from it, so malloc_init runs before the kernel starts; the
 * application allocates nothing.
 */
#include "malloc.h"

#include <sys.h>

/* The whole heap: 3000 words, zeroed by the run-time start-up. */
static unsigned int _Heap_start[3000];

void malloc_init(void) {
    /* The pool ends at the array's last word: 11,996 bytes are managed. */
    unsigned char *start = reinterpret_cast<unsigned char *>(_Heap_start);
    (void)pool_create(0, start, start + 11996);
}

void *malloc(size_t size) { return pool_alloc(0, size); }

void free(void *ptr) { (void)pool_free(0, ptr); }
