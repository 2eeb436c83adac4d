/* Resets: the watchdog is on from the configuration word with a 1 ms
   time-out and is never cleared. RAM survives a reset: the program counts
   watchdog resets (RCON.WDTO) in a RAM word that only power-on clears. */
#define DEVCFG1_VALUE 0xFF80DEFB
#include "common.inc"
    .section .bss
    .globl resets, boots
resets: .space 4
boots:  .space 4

    .section .reset, "ax"
    .globl _reset
_reset:
    la    $s0, resets
    li    $t0, RCON
    lw    $t1, 0($t0)
    andi  $t2, $t1, 0x10           /* WDTO */
    bnez  $t2, 1f
    nop
    sw    $zero, 0($s0)            /* power-on: start counting */
    sw    $zero, 4($s0)
    b     2f
    nop
1:  lw    $t3, 0($s0)
    addiu $t3, $t3, 1
    sw    $t3, 0($s0)
2:  sw    $zero, 0($t0)            /* RCON: clear the causes */
    lw    $t3, 4($s0)
    addiu $t3, $t3, 1
    sw    $t3, 4($s0)
3:  b     3b                       /* never clears the watchdog */
    nop
