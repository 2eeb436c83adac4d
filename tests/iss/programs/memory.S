/* The memory map: RAM through KSEG0 and KSEG1 is the same RAM; program flash
   is readable through both views; the top of RAM is the last word. */
#include "common.inc"
    .section .bss
    .globl result
result: .space 32

    .section .reset, "ax"
    .globl _reset
_reset:
    la    $t0, result              /* KSEG0 */
    li    $t1, 0x12345678
    sw    $t1, 0($t0)
    lui   $t2, 0x2000
    or    $t2, $t0, $t2            /* the same word through KSEG1 */
    lw    $t3, 0($t2)
    sw    $t3, 4($t0)
    sb    $zero, 3($t2)            /* a byte through KSEG1, seen in KSEG0 */
    lw    $t3, 0($t0)
    sw    $t3, 8($t0)
    la    $t4, table               /* program flash via KSEG0 ... */
    lw    $t5, 0($t4)
    sw    $t5, 12($t0)
    lui   $t6, 0x2000
    or    $t4, $t4, $t6            /* ... and via KSEG1 */
    lw    $t5, 4($t4)
    sw    $t5, 16($t0)
    li    $t6, 0xA0007FFC          /* last word of the 32 KB RAM */
    li    $t7, 0xCAFEF00D
    sw    $t7, 0($t6)
    li    $t6, 0x80007FFC
    lw    $t7, 0($t6)
    sw    $t7, 20($t0)
    STOP

    .text
table: .word 0xA5A5A5A5, 0x5A5A5A5A
