/* Special function registers and their SET/CLR/INV companions. */
#include "common.inc"
    .section .bss
    .globl result
result: .space 32

    .section .reset, "ax"
    .globl _reset
_reset:
    la    $s0, result
    li    $t0, LATB
    li    $t1, 0x00F0
    sw    $t1, 0($t0)              /* LATB = 0x00F0 */
    li    $t1, 0x0003
    sw    $t1, 8($t0)              /* LATBSET: 0x00F3 */
    lw    $t2, 0($t0)
    sw    $t2, 0($s0)
    li    $t1, 0x0030
    sw    $t1, 4($t0)              /* LATBCLR: 0x00C3 */
    lw    $t2, 0($t0)
    sw    $t2, 4($s0)
    li    $t1, 0x0101
    sw    $t1, 12($t0)             /* LATBINV: 0x01C2 */
    lw    $t2, 0($t0)
    sw    $t2, 8($s0)
    lw    $t2, 8($t0)              /* a companion reads as 0 */
    sw    $t2, 12($s0)
    li    $t0, TRISB
    sw    $zero, 0($t0)            /* all of port B outputs */
    li    $t0, LATBSET
    li    $t1, 0x0008
    sw    $t1, 0($t0)              /* RB3 high: the pin follows */
    STOP
