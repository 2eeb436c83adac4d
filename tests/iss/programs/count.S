/* Known instruction counts: a loop of 1000 passes of 4 instructions (one of
   them a store), then RB3 goes high and the CPU stops. */
#include "common.inc"
    .section .bss
    .globl result
result: .space 32

    .section .reset, "ax"
    .globl _reset
_reset:
    li    $t0, TRISB               /* 2 instructions (lui, ori) */
    sw    $zero, 0($t0)            /* 1, a store */
    la    $t3, result              /* 2 */
    li    $t1, 1000                /* 1 (addiu) */
1:  addiu $t1, $t1, -1             /* 4 per pass, one store */
    sw    $t1, 0($t3)
    bnez  $t1, 1b
    nop
    li    $t0, LATBSET             /* 2 */
    li    $t1, 8                   /* 1 */
    sw    $t1, 0($t0)              /* 1, a store to a register */
    STOP
