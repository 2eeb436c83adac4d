/* Multi-vector mode (INTCON.MVEC) in external-controller mode with a
   32-byte spacing (IntCtl.VS = 1): Timer 1's interrupt (vector 4) goes to
   EBase + 0x200 + 4 x 32 = 0x9D000280, not to the single vector at +0x200. */
#include "common.inc"
    .section .bss
    .globl ticks, wrong
ticks: .space 4
wrong: .space 4

    .section .reset, "ax"
    .globl _reset
_reset:
    la    $t0, ticks
    sw    $zero, 0($t0)
    sw    $zero, 4($t0)
    li    $t0, INTCON
    li    $t1, 0x1000              /* MVEC */
    sw    $t1, 0($t0)
    START_TIMER1 999
    la    $t0, main
    jr    $t0
    nop

    .text
main:
    ei
    ehb
1:  wait
    b     1b
    nop

    .section .vector_irq, "ax"
    COUNT_TIMER1_AND_RETURN wrong

    .section .vector_t1, "ax"
    COUNT_TIMER1_AND_RETURN ticks
