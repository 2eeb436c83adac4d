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
    li    $t0, 0x9D000000
    mtc0  $t0, $15, 1
    li    $t0, 0x00800000
    mtc0  $t0, $13
    mtc0  $zero, $12
    ehb
    li    $t0, TRISB
    sw    $zero, 0($t0)
    li    $t0, IPC1
    li    $t1, (2 << 2)
    sw    $t1, 0($t0)
    li    $t0, PR1
    li    $t1, 3999
    sw    $t1, 0($t0)
    li    $t0, IEC0SET
    li    $t1, 0x10
    sw    $t1, 0($t0)
    li    $t0, T1CON
    li    $t1, 0x8000
    sw    $t1, 0($t0)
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
    li    $k0, IFS0CLR
    li    $k1, 0x10
    sw    $k1, 0($k0)
    la    $k0, flag
    li    $k1, 1
    sw    $k1, 0($k0)
    eret
