/* Calls for the profile: from boot flash a register call (jalr) into
   `outer`, which calls `inner` three ways (jal, jal, bal) and returns; then
   Timer 1 every 25 us, its handler a function of its own at the interrupt
   vector, while the program waits in `idle_loop`. Functions carry their
   type and size, so the profile names them. */
#include "common.inc"
    .section .bss
    .globl count_t1
count_t1: .space 4

    .section .reset, "ax"
    .globl _reset
    .type _reset, @function
_reset:
    li    $sp, 0x80007FF0          /* lui, ori */
    la    $t0, outer               /* lui, addiu */
    jalr  $t0
    nop
    la    $t0, count_t1
    sw    $zero, 0($t0)
    START_TIMER1 999
    la    $t0, idle_loop
    jr    $t0
    nop
    .size _reset, .-_reset

    .section .vector_irq, "ax"
    .type timer_vector, @function
timer_vector:
    COUNT_TIMER1_AND_RETURN count_t1
    .size timer_vector, .-timer_vector

    .text
    .type outer, @function
outer:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    jal   inner
    nop
    jal   inner
    nop
    bal   inner
    nop
    lw    $ra, 4($sp)
    jr    $ra
    addiu $sp, $sp, 8
    .size outer, .-outer

    .type inner, @function
inner:
    addiu $v0, $v0, 1
    jr    $ra
    nop
    .size inner, .-inner

    .type idle_loop, @function
idle_loop:
    ei
    ehb
1:  wait
    b     1b
    nop
    .size idle_loop, .-idle_loop
