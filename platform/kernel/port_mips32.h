/*
 * The MIPS32r2 port's saved context, shared by port_mips32.S and
 * port_mips32.cpp (plain definitions, so that the assembler reads it too).
 *
 * A context frame is 128 bytes on the stack of the thread it belongs to:
 * an interrupted thread's frame is pushed by the interrupt entry before it
 * moves to the kernel's interrupt stack; a thread that gives up the CPU in a
 * kernel call (masked) pushes one in port_context_switch. Never both at once.
 * Byte offsets from the saved stack pointer:
 *
 *   0 at   4 v0   8 v1  12 a0  16 a1  20 a2  24 a3
 *  28 t0 .. 56 t7 (4 apart)   60 s0 .. 88 s7 (4 apart)   92 t8  96 t9
 * 100 gp 104 fp 108 ra 112 hi 116 lo 120 Status 124 EPC
 *
 * Resuming a frame restores every register, writes Status with EXL set (so
 * nothing interrupts the restore) and EPC, and returns with eret; the
 * context goes on at EPC with the Status it had, EXL clear.
 */
#ifndef TESMAR_PORT_MIPS32_H
#define TESMAR_PORT_MIPS32_H

#define PORT_FRAME_BYTES 128
#define PORT_ARG_AREA 16
#define PORT_FRAME_A0 12
#define PORT_FRAME_S0 60
#define PORT_FRAME_GP 100
#define PORT_FRAME_FP 104
#define PORT_FRAME_RA 108
#define PORT_FRAME_HI 112
#define PORT_FRAME_LO 116
#define PORT_FRAME_STATUS 120
#define PORT_FRAME_EPC 124

/* The kernel's interrupt stack (KERNEL_ISR_STACK_BYTES, checked in C). */
#define PORT_ISR_STACK_BYTES 1024

/* Contexts: the start-up context (0) and one per kernel thread. */
#define PORT_CONTEXTS (KERNEL_MAX_THREADS + 1)

/* The start-up (target/startup.S) leaves Status with BEV and ERL clear,
   Cause.IV set and IntCtl.VS non-zero, the EIC mode in which every interrupt
   comes to EBase + 0x200 (port_mips32.S); the bits are in mips32_cp0.h. */

#endif
