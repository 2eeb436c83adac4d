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
    li    $t1, 999
    sw    $t1, 0($t0)
    li    $t0, IEC0SET
    li    $t1, 0x10
    sw    $t1, 0($t0)
    li    $t0, T1CON
    li    $t1, 0x8000
    sw    $t1, 0($t0)
    ei
    ehb
1:  wait
    b     1b
    nop

    .section .vector_irq, "ax"
irq:
    li    $k0, IFS0CLR
    li    $k1, 0x10
    sw    $k1, 0($k0)
    li    $k0, LATBINV
    li    $k1, 0x8
    sw    $k1, 0($k0)
    la    $k0, ticks
    lw    $k1, 0($k0)
    addiu $k1, $k1, 1
    sw    $k1, 0($k0)
    eret
