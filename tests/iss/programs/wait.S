/* The idle loop: `wait` until Timer 1 (every 25 us) interrupts; the handler
   toggles RB3 and counts. */
#include "common.inc"
    .section .bss
    .globl ticks
ticks: .space 4

    .section .reset, "ax"
    .globl _reset
_reset:
    la    $t0, ticks
    sw    $zero, 0($t0)
    START_TIMER1 999
    ei
    ehb
1:  wait
    b     1b
    nop

    .section .vector_irq, "ax"
irq:
    ACK_TIMER1
    li    $k0, LATBINV
    li    $k1, 0x8
    sw    $k1, 0($k0)
    la    $k0, ticks
    lw    $k1, 0($k0)
    addiu $k1, $k1, 1
    sw    $k1, 0($k0)
    eret
