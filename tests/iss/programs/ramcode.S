/* Code run from RAM: a routine copied to RAM offset 0x4000 and called
   there, after the bus matrix's kernel program partition is set to start
   at `partition` (BMXDKPBA; 0 leaves all of RAM data, and the call is an
   instruction bus error that the handler records). */
#include "common.inc"
    .section .bss
    .globl marker, faults, fault_epc
marker:    .space 4
faults:    .space 4
fault_epc: .space 4

    .section .reset, "ax"
    .globl _reset
_reset:
    la    $t0, marker
    sw    $zero, 0($t0)
    sw    $zero, 4($t0)
    li    $t0, 0x9D000000
    mtc0  $t0, $15, 1              /* EBase */
    mtc0  $zero, $12               /* Status: BEV and ERL off, interrupts off */
    ehb
    la    $t0, main
    jr    $t0
    nop

    .text
    .globl partition, routine
partition:
    .word 0x4000
main:
    /* Copy the routine to RAM. */
    la    $t0, routine
    la    $t1, routine_end
    li    $t2, 0x80004000
1:  lw    $t3, 0($t0)
    sw    $t3, 0($t2)
    addiu $t0, $t0, 4
    bne   $t0, $t1, 1b
    addiu $t2, $t2, 4
    la    $t0, partition
    lw    $t1, 0($t0)
    li    $t0, BMXDKPBA
    sw    $t1, 0($t0)
    li    $t0, 0x80004000
    jalr  $t0
    nop
back:
    STOP

/* Runs from RAM: marker <- 0x600D, return. */
routine:
    la    $t4, marker
    li    $t5, 0x600D
    jr    $ra
    sw    $t5, 0($t4)
routine_end:

    .section .vector_general, "ax"
    /* An instruction bus error: count it, keep EPC, resume at `back`. */
    la    $k0, faults
    lw    $k1, 0($k0)
    addiu $k1, $k1, 1
    sw    $k1, 0($k0)
    mfc0  $k1, $14
    sw    $k1, 4($k0)
    la    $k0, back
    mtc0  $k0, $14
    ehb
    eret
