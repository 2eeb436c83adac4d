/*
 * The kernel's memory pools (sys.h: pool_create, pool_alloc, pool_free):
 * first fit over caller-given memory, freed blocks merged with their free
 * neighbours. The firmware's heap (malloc, free) is one of them, and the
 * kernel takes thread records and stacks from it.
 */
#include <sys.h>

#include "kernel_masking.h"
#include "port.h"

namespace {

/* Blocks carry an 8-byte header of offsets, not pointers, so the layout is
   the same on the 32-bit chip and the 64-bit host. */
struct PoolHeader {
    uint32_t size;      /* bytes of the whole block, header included */
    uint32_t next;      /* free list: offset of the next free block, 0 = none */
};
constexpr uint32_t kAlign = 8;
constexpr uint32_t kUsedMark = 0xFFFFFFFFu;
constexpr int kPools = 4;

struct Pool {
    uint8_t *base;
    uint32_t size;
    uint32_t free_head;  /* offset of the first free block + 1, 0 = none */
};
Pool pools[kPools];

inline PoolHeader *at(Pool &p, uint32_t offset) { return reinterpret_cast<PoolHeader *>(p.base + offset); }

} // namespace

int pool_create(int pool, void *start, void *end) {
    port_kernel_call(PORT_KCALL_MEMORY);
    uint8_t *b = static_cast<uint8_t *>(start);
    uint8_t *e = static_cast<uint8_t *>(end);
    if (pool < 0 || pool >= kPools || b == nullptr || e <= b) return -1;
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(b) + kAlign - 1) & ~static_cast<uintptr_t>(kAlign - 1);
    uint32_t size = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(e) - aligned) & ~static_cast<uintptr_t>(kAlign - 1));
    if (size < 2 * sizeof(PoolHeader)) return -1;
    Status s = mask();
    Pool &p = pools[pool];
    p.base = reinterpret_cast<uint8_t *>(aligned);
    p.size = size;
    p.free_head = 1;
    *at(p, 0) = {size, 0};
    unmask(s);
    return 0;
}

void *pool_alloc(int pool, size_t size) {
    port_kernel_call(PORT_KCALL_MEMORY);
    if (pool < 0 || pool >= kPools || size == 0 || pools[pool].base == nullptr) return nullptr;
    if (size > pools[pool].size) return nullptr;
    uint32_t need = (static_cast<uint32_t>(size) + sizeof(PoolHeader) + kAlign - 1) & ~(kAlign - 1);
    Status s = mask();
    Pool &p = pools[pool];
    void *result = nullptr;
    uint32_t *link = &p.free_head;             /* holds offset + 1 */
    while (*link) {
        uint32_t off = *link - 1;
        PoolHeader *h = at(p, off);
        if (h->size >= need) {
            if (h->size - need >= 2 * sizeof(PoolHeader)) {  /* split, keep the tail free */
                uint32_t rest = off + need;
                *at(p, rest) = {h->size - need, h->next};
                *link = rest + 1;
                h->size = need;
            } else {
                *link = h->next;
            }
            h->next = kUsedMark;
            result = h + 1;
            break;
        }
        link = &h->next;
    }
    unmask(s);
    return result;
}

int pool_free(int pool, void *block) {
    port_kernel_call(PORT_KCALL_MEMORY);
    if (block == nullptr) return 0;
    if (pool < 0 || pool >= kPools || pools[pool].base == nullptr) return -1;
    Pool &p = pools[pool];
    uint8_t *raw = static_cast<uint8_t *>(block) - sizeof(PoolHeader);
    if (raw < p.base || raw >= p.base + p.size) return -1;
    uint32_t off = static_cast<uint32_t>(raw - p.base);
    PoolHeader *h = at(p, off);
    if (h->next != kUsedMark || off % kAlign != 0) return -1;
    Status s = mask();
    /* Insert in address order and merge with free neighbours. */
    uint32_t *link = &p.free_head;
    PoolHeader *prev = nullptr;
    uint32_t prev_off = 0;
    while (*link && *link - 1 < off) {
        prev_off = *link - 1;
        prev = at(p, prev_off);
        link = &prev->next;
    }
    h->next = *link;
    *link = off + 1;
    if (h->next && off + h->size == h->next - 1) {
        PoolHeader *n = at(p, h->next - 1);
        h->size += n->size;
        h->next = n->next;
    }
    if (prev && prev_off + prev->size == off) {
        prev->size += h->size;
        prev->next = h->next;
    }
    unmask(s);
    return 0;
}
