/* A main loop (function Main) that clears the watchdog (1 ms time-out) and
   toggles RB3 every 100 us or so, and Timer 1 interrupts every 25 us that
   count ticks. Used with the fault that stops Main. */
#define DEVCFG1_VALUE 0xFF80DEFB
#include "common.inc"
    .section .bss
    .globl ticks
ticks: .space 4

    .section .reset, "ax"
    .globl _reset
_reset:
    li    $sp, 0x80007FF0
    la    $t0, ticks
    sw    $zero, 0($t0)
    START_TIMER1 999
    la    $t0, Main
    jr    $t0
    nop

    .text
    .globl Main
    .type Main, @function
    .ent Main
Main:
    ei
    ehb
1:  li    $t0, WDTCONSET
    li    $t1, 1
    sw    $t1, 0($t0)              /* clear the watchdog */
    li    $t0, LATBINV
    li    $t1, 0x8
    sw    $t1, 0($t0)
    li    $t2, 300
2:  addiu $t2, $t2, -1
    bnez  $t2, 2b
    nop
    b     1b
    nop
    .end Main
    .size Main, .-Main

    .section .vector_irq, "ax"
irq:
    ACK_TIMER1
    la    $k0, ticks
    lw    $k1, 0($k0)
    addiu $k1, $k1, 1
    sw    $k1, 0($k0)
    eret
