/*
 * The kernel's port to the MIPS32r2 core: interrupt entry and exit, thread
 * switching, and the vector for exceptions that are not interrupts.
 *
 * Interrupts arrive at one vector, EBase + 0x200: the core is in EIC mode
 * (Cause.IV = 1, IntCtl.VS != 0, set by the start-up) and the interrupt
 * controller, in single-vector mode, presents vector 0. They arrive with
 * Status.EXL set, interrupts therefore off, and the interrupted
 * instruction's address in EPC. The entry
 *   1. pushes the full context frame (port_mips32.h) on the current stack;
 *   2. in the outermost interrupt, records the thread's stack pointer and
 *      moves to the top of the kernel's interrupt stack (kernel_isr_stack);
 *      a nested interrupt stays on the interrupt stack;
 *   3. calls kernel_interrupt_entry, which reads INTSTAT (vector and level;
 *      Cause.RIPL is not used), raises Status.IPL to the source's level,
 *      clears EXL so that only a more urgent level nests, calls the handler
 *      recorded for the vector and puts Status back (EXL set again);
 *   4. in the outermost interrupt, lets kernel_interrupt_exit choose the
 *      most urgent ready thread (a switch there only changes port_current);
 *   5. resumes the frame of port_current (the interrupted thread, or the
 *      one the kernel chose) with eret.
 * Only k0 and k1 are used before the frame is saved.
 */
#include "port_mips32.h"

    .set noreorder
    .set noat

/* ------------------------------------------------------------------ */
/* \op (sw or lw) each of the registers listed with its slot of the frame
   at sp: register n at 4 * (n - 1).                                   */
    .macro FRAME_SLOTS op, regs:vararg
    .irp r, \regs
    \op      $\r, (\r - 1) * 4($sp)
    .endr
    .endm

/* \op gp, fp and ra with their slots of the frame at sp.              */
    .macro FRAME_LINKAGE op
    \op      $28, PORT_FRAME_GP($sp)
    \op      $30, PORT_FRAME_FP($sp)
    \op      $31, PORT_FRAME_RA($sp)
    .endm

/* Save every register but zero, k0, k1 and sp in the frame at sp.     */
    .macro SAVE_FRAME
    FRAME_SLOTS sw, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25
    FRAME_LINKAGE sw
    mfhi    $26
    sw      $26, PORT_FRAME_HI($sp)
    mflo    $26
    sw      $26, PORT_FRAME_LO($sp)
    .endm

/* ------------------------------------------------------------------ */
/* The interrupt vector: EBase + 0x200, vector 0, no larger than the
   vector spacing (the linker script checks). Program flash holds EBase
   and the entry alike, so a jump reaches it.                           */
    .section .interrupt_vector, "ax", @progbits
    .globl port_interrupt_vector
    .ent port_interrupt_vector
port_interrupt_vector:
    j       port_interrupt_entry
    nop
    .end port_interrupt_vector

/* Any other exception (EBase + 0x180): none is expected. The start-up's
   fault stop records Cause and EPC and stops with interrupts off.       */
    .section .general_exception, "ax", @progbits
    .globl port_general_exception
    .ent port_general_exception
port_general_exception:
    j       _fault_record
    nop
    .end port_general_exception

    .text
    .globl port_interrupt_entry
    .ent port_interrupt_entry
port_interrupt_entry:
    addiu   $sp, $sp, -PORT_FRAME_BYTES
    SAVE_FRAME
    mfc0    $26, $12                    /* Status, EXL set by the core */
    sw      $26, PORT_FRAME_STATUS($sp)
    mfc0    $26, $14                    /* EPC */
    sw      $26, PORT_FRAME_EPC($sp)

    la      $26, port_interrupt_nesting
    lw      $27, 0($26)
    addiu   $27, $27, 1
    sw      $27, 0($26)
    li      $8, 1
    bne     $27, $8, 1f                 /* nested: stay on the interrupt stack */
    addiu   $29, $sp, -PORT_ARG_AREA    /* (delay slot) argument area below the frame */

    /* Outermost: the thread's stack pointer goes into its context slot. */
    la      $8, port_current
    lw      $9, 0($8)
    sll     $9, $9, 2
    la      $10, port_saved_sp
    addu    $10, $10, $9
    addiu   $11, $29, PORT_ARG_AREA
    sw      $11, 0($10)
    la      $29, kernel_isr_stack + PORT_ISR_STACK_BYTES - PORT_ARG_AREA
1:
    la      $28, _gp
    jal     kernel_interrupt_entry
    nop

    /* Status is back as the core set it: EXL on, interrupts off. */
    la      $26, port_interrupt_nesting
    lw      $27, 0($26)
    addiu   $27, $27, -1
    bnez    $27, 2f
    sw      $27, 0($26)                 /* (delay slot) */

    /* Outermost return: the kernel may choose another thread. */
    la      $8, port_switch_at_exit
    li      $9, 1
    sw      $9, 0($8)
    jal     kernel_interrupt_exit
    nop
    la      $8, port_switch_at_exit
    sw      $0, 0($8)
    la      $8, port_current
    lw      $9, 0($8)
    sll     $9, $9, 2
    la      $10, port_saved_sp
    addu    $10, $10, $9
    b       port_resume
    lw      $29, 0($10)                 /* (delay slot) the frame to resume */

2:  b       port_resume
    addiu   $29, $29, PORT_ARG_AREA     /* (delay slot) nested: back to its frame */
    .end port_interrupt_entry

/* ------------------------------------------------------------------ */
/* Resume the frame at sp. Reached with interrupts off.                 */
    .globl port_resume
    .ent port_resume
port_resume:
    lw      $26, PORT_FRAME_STATUS($sp)
    ori     $26, $26, 0x2               /* EXL: no interrupt until eret */
    mtc0    $26, $12
    ehb
    lw      $26, PORT_FRAME_EPC($sp)
    mtc0    $26, $14
    lw      $26, PORT_FRAME_HI($sp)
    mthi    $26
    lw      $26, PORT_FRAME_LO($sp)
    mtlo    $26
    FRAME_SLOTS lw, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25
    FRAME_LINKAGE lw
    addiu   $sp, $sp, PORT_FRAME_BYTES
    ehb
    eret
    nop
    .end port_resume

/* ------------------------------------------------------------------ */
/* void port_context_switch(int to): called by the kernel with interrupts
   masked. From a thread (or the start-up context): push a frame that resumes
   at the caller, record it, resume context `to`. At the outermost interrupt
   return the interrupted thread's frame is already saved: only record which
   context resumes.                                                      */
    .globl port_context_switch
    .ent port_context_switch
port_context_switch:
    la      $8, port_switch_at_exit
    lw      $9, 0($8)
    la      $8, port_current
    beqz    $9, 1f
    nop
    jr      $31
    sw      $4, 0($8)                   /* (delay slot) port_current = to */

1:  addiu   $sp, $sp, -PORT_FRAME_BYTES
    FRAME_SLOTS sw, 16, 17, 18, 19, 20, 21, 22, 23   /* what a called function keeps */
    FRAME_LINKAGE sw
    sw      $31, PORT_FRAME_EPC($sp)    /* resumes by returning to the caller */
    mfc0    $9, $12
    sw      $9, PORT_FRAME_STATUS($sp)

    lw      $9, 0($8)                   /* the running context's slot */
    sll     $9, $9, 2
    la      $10, port_saved_sp
    addu    $11, $10, $9
    sw      $sp, 0($11)
    sw      $4, 0($8)                   /* port_current = to */
    sll     $9, $4, 2
    addu    $11, $10, $9
    b       port_resume
    lw      $sp, 0($11)                 /* (delay slot) */
    .end port_context_switch

/* ------------------------------------------------------------------ */
/* A thread entry function that returned (none does): s0 still holds its
   thread record, callee-saved; the kernel ends the thread. */
    .globl port_thread_returned
    .ent port_thread_returned
port_thread_returned:
    la      $28, _gp
    j       kernel_thread_exit
    move    $4, $16                     /* (delay slot) the thread record */
    .end port_thread_returned
