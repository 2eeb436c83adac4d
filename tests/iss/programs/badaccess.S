/* Writes 1 to RAM, then stores past the end of the 32 KB RAM. */
#include "common.inc"
    .section .bss
    .globl result
result: .space 4

    .section .reset, "ax"
    .globl _reset
    .type _reset, @function
_reset:
    la    $t0, result
    li    $t1, 1
    sw    $t1, 0($t0)
    li    $t0, 0xA0008000          /* the first word after RAM */
    sw    $t1, 0($t0)
    sw    $zero, 0($t0)
    STOP
    .size _reset, .-_reset
