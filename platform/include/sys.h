/*
 * Kernel services outside POSIX: start-up, the root-thread record, the
 * interrupt table and masking, memory pools, stack filling.
 *
 * Calling classes:
 *   [start-up]  before Nano_Start, interrupts off
 *   [thread]    from a thread; may block
 *   [any]       from a thread or an interrupt handler; never blocks
 */
#ifndef TESMAR_SYS_H
#define TESMAR_SYS_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*isr_handler)(uint_32 *isr_arg);

/* The root thread's record; the firmware defines the instance ConfigTable. */
typedef struct {
    THREAD (*rootStartRoutine)(void);
    uint32_t rootStackSize;          /* bytes */
    int rootPriority;                /* 1..16 */
} ConfigTableStruct;

extern ConfigTableStruct ConfigTable;

/* Stack fill flags: when 1, new thread stacks (pthreadStackFill) and the
   interrupt stack (_isrStackFill) are filled with a pattern so their
   high-water marks can be read later. */
extern int pthreadStackFill;
extern int _isrStackFill;

/* [start-up] Every vector 0..43 gets the default handler, argument 0. */
void _isr_init(void);
/* [start-up, thread] Record handler and argument for a vector 0..43: 0, else -1. */
int i_set_interrupt(int vector, isr_handler handler, uint_32 arg);
/* [any] Mask all interrupts; return the previous state for i_restore. */
Status i_disable(void);
/* [any] Put back the state that i_disable returned. */
void i_restore(Status previous);

/* [any] Memory pools over caller-given memory [start, end). pool_create returns
   0, or -1 for a bad pool number or area; pool_alloc returns a block of at
   least size bytes or 0 (size 0, or no room); pool_free returns 0, or -1 for a
   pointer that is not an allocated block (a null pointer changes nothing). */
int pool_create(int pool, void *start, void *end);
void *pool_alloc(int pool, size_t size);
int pool_free(int pool, void *block);

/* [interrupt] One kernel tick: kernel time advances by the tick length and
   threads whose sleep has run out become ready. */
void timer_tick(int clock);

/* [start-up] Create the idle thread and the root thread from ConfigTable and
   run; never returns. A root priority outside 1..16 or a heap that cannot
   hold the root thread halts the system. */
void Nano_Start(void);

#ifdef __cplusplus
}
#endif

#endif
