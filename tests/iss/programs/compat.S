/* Interrupt compatibility mode (IntCtl.VS = 0, Cause.IV = 1): the
   controller's level (Timer 1 at 2) shows on the Cause IP lines, masked by
   Status.IM bit by bit; the interrupt goes to EBase + 0x200. Status.IM is
   the word `im_bits`, which a test may patch before the run. */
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
    li    $t0, 0x9D000000
    mtc0  $zero, $12, 1            /* IntCtl.VS = 0 */
    la    $t0, main
    jr    $t0
    nop

    .text
    .globl im_bits
im_bits:
    .word 0x0000FC00
main:
    la    $t0, im_bits
    lw    $t1, 0($t0)
    ori   $t1, $t1, 1              /* IE */
    mtc0  $t1, $12
    ehb
1:  wait
    b     1b
    nop

    .section .vector_irq, "ax"
    COUNT_TIMER1_AND_RETURN ticks
