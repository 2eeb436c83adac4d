/* A loop that polls a flag in RAM, which the Timer 1 interrupt (every
   100 us) sets; the loop clears it, toggles RB3 and counts. Between two
   interrupts nothing changes: idle-loop skipping may jump over the wait. */
#include "common.inc"
    .section .bss
    .globl count, flag
count: .space 4
flag:  .space 4

    .section .reset, "ax"
    .globl _reset
_reset:
    la    $s1, count
    sw    $zero, 0($s1)
    sw    $zero, 4($s1)
    START_TIMER1 3999
    ei
    ehb
loop:
    lw    $t1, 4($s1)
    beqz  $t1, loop
    nop
    sw    $zero, 4($s1)
    li    $t0, LATBINV
    li    $t1, 0x8
    sw    $t1, 0($t0)
    lw    $t3, 0($s1)
    addiu $t3, $t3, 1
    sw    $t3, 0($s1)
    b     loop
    nop

    .section .vector_irq, "ax"
irq:
    ACK_TIMER1
    la    $k0, flag
    li    $k1, 1
    sw    $k1, 0($k0)
    eret
