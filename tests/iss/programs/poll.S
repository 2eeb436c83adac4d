/* A polling loop: waits for Timer 1's flag by reading IFS0 over and over,
   then clears it, toggles RB3 and counts. Nothing changes between two
   timer matches, so idle-loop skipping may jump over the wait. */
#include "common.inc"
    .section .bss
    .globl count
count: .space 4

    .section .reset, "ax"
    .globl _reset
_reset:
    la    $t2, count
    sw    $zero, 0($t2)
    li    $t0, TRISB
    sw    $zero, 0($t0)
    li    $t0, PR1
    li    $t1, 3999
    sw    $t1, 0($t0)              /* 100 us */
    li    $t0, T1CON
    li    $t1, 0x8000
    sw    $t1, 0($t0)
    li    $s0, IFS0
loop:
    lw    $t1, 0($s0)
    andi  $t1, $t1, 0x10
    beqz  $t1, loop
    nop
    li    $t0, IFS0CLR
    li    $t1, 0x10
    sw    $t1, 0($t0)
    li    $t0, LATBINV
    li    $t1, 0x8
    sw    $t1, 0($t0)
    lw    $t3, 0($t2)
    addiu $t3, $t3, 1
    sw    $t3, 0($t2)
    b     loop
    nop
