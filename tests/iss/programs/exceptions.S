/* Exceptions of every kind, each at a labelled instruction: the handler at
   EBase + 0x180 records Cause, EPC and BadVAddr in `log` (16 bytes an entry)
   and resumes where the program said (`resume`), since EPC + 4 is not the
   next instruction after a delay slot or a jump. */
#include "common.inc"
    .section .bss
    .globl count, log, resume
count:  .space 4
resume: .space 4
log:    .space 16 * 20

/* Resume at the local label 1 after the faulting instruction. */
#define EXPECT_FAULT  la $t9, 1f; la $at, resume; sw $t9, 0($at)

    .section .reset, "ax"
    .globl _reset
_reset:
    li    $sp, 0x80007FF0
    la    $t0, count
    sw    $zero, 0($t0)
    li    $t0, 0x9D000000
    mtc0  $t0, $15, 1              /* EBase */
    mtc0  $zero, $12               /* Status: BEV and ERL off, interrupts off */
    ehb
    la    $t0, main
    jr    $t0
    nop

    .text
    .globl f_adel, f_ades, f_dbe_load, f_dbe_stub, f_ri, f_sys, f_break, f_trap, f_ov
    .globl f_branch, f_slot, f_ibe_ram, f_ibe_unmapped, f_adel_fetch
main:
    li    $t8, 0x80000100
    li    $t7, 0xA0008000          /* the first word after RAM */
    li    $t6, 0xBE000000          /* memory the chip does not have */
    li    $t4, 0x7FFFFFFF
    li    $t3, 0x80000200          /* RAM: no program partition */
    li    $t2, 0x9D100000          /* past the end of program flash */
    la    $t1, target
    addiu $t5, $t1, 2              /* a misaligned jump target */

    EXPECT_FAULT
f_adel:
    lw    $v0, 1($t8)
1:  EXPECT_FAULT
f_ades:
    sh    $v0, 1($t8)
1:  EXPECT_FAULT
f_dbe_load:
    lw    $v0, 0($t7)
1:  EXPECT_FAULT
f_dbe_stub:
    lw    $v0, 0($t6)
1:  EXPECT_FAULT
f_ri:
    .word 0x0000000E               /* SPECIAL function 0x0E: reserved */
1:  EXPECT_FAULT
f_sys:
    syscall
1:  EXPECT_FAULT
f_break:
    break
1:  EXPECT_FAULT
f_trap:
    teq   $zero, $zero
1:  EXPECT_FAULT
f_ov:
    add   $v0, $t4, $t4
1:  EXPECT_FAULT
f_branch:
    b     1f
f_slot:
    lw    $v0, 1($t8)              /* in the delay slot */
1:  EXPECT_FAULT
f_ibe_ram:
    jalr  $t3
    nop
1:  EXPECT_FAULT
f_ibe_unmapped:
    jr    $t2
    nop
1:  EXPECT_FAULT
f_adel_fetch:
    jr    $t5
    nop
1:  STOP
target:
    nop

    .section .vector_general, "ax"
general:
    la    $k0, handler
    jr    $k0
    nop

    .text
handler:
    la    $k1, count
    lw    $k0, 0($k1)
    sll   $k0, $k0, 4
    la    $k1, log
    addu  $k1, $k1, $k0
    mfc0  $k0, $13
    sw    $k0, 0($k1)
    mfc0  $k0, $14
    sw    $k0, 4($k1)
    mfc0  $k0, $8
    sw    $k0, 8($k1)
    la    $k1, count
    lw    $k0, 0($k1)
    addiu $k0, $k0, 1
    sw    $k0, 0($k1)
    la    $k1, resume
    lw    $k0, 0($k1)
    mtc0  $k0, $14
    ehb
    eret
