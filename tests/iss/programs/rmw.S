/* A read-modify-write of a counter that Timer 1's handler also changes,
   with interrupts on: the main loop adds 1, the handler 1000. An interrupt
   taken between the load and the store loses the handler's 1000. The loop's
   branch has a store in its delay slot; the handler counts the interrupts
   taken there (Cause.BD) and keeps the EPC of the last. */
#include "common.inc"
    .section .bss
    .globl counter, passes, handled, slot_count, slot_epc
counter:    .space 4
passes:     .space 4
handled:    .space 4
slot_count: .space 4
slot_epc:   .space 4

    .section .reset, "ax"
    .globl _reset
_reset:
    li    $sp, 0x80007FF0
    la    $t0, counter
    sw    $zero, 0($t0)
    sw    $zero, 4($t0)
    sw    $zero, 8($t0)
    sw    $zero, 12($t0)
    sw    $zero, 16($t0)
    START_TIMER1 997
    la    $t0, main
    jr    $t0
    nop

    .text
    .globl loop_branch
main:
    la    $t0, counter
    ei
    ehb
loop:
    lw    $t1, 0($t0)
    addiu $t1, $t1, 1
    sw    $t1, 0($t0)
    lw    $t2, 4($t0)
    addiu $t2, $t2, 1
loop_branch:
    bnez  $t2, loop
    sw    $t2, 4($t0)              /* delay slot */
    STOP

    .section .vector_irq, "ax"
irq:
    addiu $sp, $sp, -8
    sw    $t3, 0($sp)
    sw    $t4, 4($sp)
    ACK_TIMER1
    la    $t3, counter
    lw    $t4, 0($t3)
    addiu $t4, $t4, 1000
    sw    $t4, 0($t3)
    lw    $t4, 8($t3)
    addiu $t4, $t4, 1
    sw    $t4, 8($t3)
    mfc0  $t4, $13
    bgez  $t4, 1f                  /* Cause.BD is the sign bit */
    nop
    mfc0  $t4, $14
    sw    $t4, 16($t3)
    lw    $t4, 12($t3)
    addiu $t4, $t4, 1
    sw    $t4, 12($t3)
1:  lw    $t3, 0($sp)
    lw    $t4, 4($sp)
    addiu $sp, $sp, 8
    eret
