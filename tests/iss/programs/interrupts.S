/* Interrupts and nesting: Timer 1 (100 us) at level 3 and Timer 2 (37.5 us) at level 5, single
   vector at EBase + 0x200. The handler raises the CPU level to the source's
   (from INTSTAT) and enables interrupts again, so Timer 2 nests inside a
   long Timer 1 handler. The main loop fills every general register with
   values it then checks, counting any that an interrupt changed. */
#include "common.inc"
    .section .bss
    .globl count_t1, count_t2, nested, errors, passes, in_t1
count_t1: .space 4
count_t2: .space 4
nested:   .space 4
errors:   .space 4
passes:   .space 4
in_t1:    .space 4

    .section .reset, "ax"
    .globl _reset
_reset:
    li    $sp, 0x80007FF0
    la    $t0, count_t1
    sw    $zero, 0($t0)
    sw    $zero, 4($t0)
    sw    $zero, 8($t0)
    sw    $zero, 12($t0)
    sw    $zero, 16($t0)
    sw    $zero, 20($t0)
    li    $t0, 0x9D000000
    mtc0  $t0, $15, 1              /* EBase */
    li    $t0, 0x20
    mtc0  $t0, $12, 1              /* IntCtl.VS = 1: external-controller mode */
    li    $t0, 0x00800000
    mtc0  $t0, $13                 /* Cause.IV: the special interrupt vector */
    mtc0  $zero, $12               /* Status: BEV and ERL off, interrupts off */
    ehb
    li    $t0, IPC1
    li    $t1, (3 << 2)
    sw    $t1, 0($t0)              /* T1IP = 3 */
    li    $t0, IPC2
    li    $t1, (5 << 2)
    sw    $t1, 0($t0)              /* T2IP = 5 */
    li    $t0, PR1
    li    $t1, 3999
    sw    $t1, 0($t0)              /* 4000 PBCLK cycles: 100 us */
    li    $t0, PR2
    li    $t1, 1499
    sw    $t1, 0($t0)              /* 37.5 us */
    li    $t0, IEC0SET
    li    $t1, 0x110
    sw    $t1, 0($t0)              /* T1IE, T2IE */
    li    $t0, T1CON
    li    $t1, 0x8000
    sw    $t1, 0($t0)
    li    $t0, T2CON
    sw    $t1, 0($t0)
    la    $t0, main
    jr    $t0
    nop

    .text
main:
    ei
    ehb
    move  $gp, $zero
next:
    addiu $v0, $gp, 1
    addiu $v1, $gp, 2
    addiu $a0, $gp, 3
    addiu $a1, $gp, 4
    addiu $a2, $gp, 5
    addiu $a3, $gp, 6
    addiu $t0, $gp, 7
    addiu $t1, $gp, 8
    addiu $t2, $gp, 9
    addiu $t3, $gp, 10
    addiu $t4, $gp, 11
    addiu $t5, $gp, 12
    addiu $t6, $gp, 13
    addiu $t7, $gp, 14
    addiu $t8, $gp, 15
    addiu $t9, $gp, 16
    addiu $s0, $gp, 17
    addiu $s1, $gp, 18
    addiu $s2, $gp, 19
    addiu $s3, $gp, 20
    addiu $s4, $gp, 21
    addiu $s5, $gp, 22
    addiu $s6, $gp, 23
    addiu $s7, $gp, 24
    addiu $fp, $gp, 25
    addiu $ra, $gp, 26
    mthi  $gp
    mtlo  $gp
    li    $at, 40
1:  addiu $at, $at, -1
    sw    $at, 0($sp)
    bnez  $at, 1b
    nop
    addiu $at, $gp, 1
    bne   $at, $v0, bad
    nop
    addiu $at, $gp, 2
    bne   $at, $v1, bad
    nop
    addiu $at, $gp, 3
    bne   $at, $a0, bad
    nop
    addiu $at, $gp, 4
    bne   $at, $a1, bad
    nop
    addiu $at, $gp, 5
    bne   $at, $a2, bad
    nop
    addiu $at, $gp, 6
    bne   $at, $a3, bad
    nop
    addiu $at, $gp, 7
    bne   $at, $t0, bad
    nop
    addiu $at, $gp, 8
    bne   $at, $t1, bad
    nop
    addiu $at, $gp, 9
    bne   $at, $t2, bad
    nop
    addiu $at, $gp, 10
    bne   $at, $t3, bad
    nop
    addiu $at, $gp, 11
    bne   $at, $t4, bad
    nop
    addiu $at, $gp, 12
    bne   $at, $t5, bad
    nop
    addiu $at, $gp, 13
    bne   $at, $t6, bad
    nop
    addiu $at, $gp, 14
    bne   $at, $t7, bad
    nop
    addiu $at, $gp, 15
    bne   $at, $t8, bad
    nop
    addiu $at, $gp, 16
    bne   $at, $t9, bad
    nop
    addiu $at, $gp, 17
    bne   $at, $s0, bad
    nop
    addiu $at, $gp, 18
    bne   $at, $s1, bad
    nop
    addiu $at, $gp, 19
    bne   $at, $s2, bad
    nop
    addiu $at, $gp, 20
    bne   $at, $s3, bad
    nop
    addiu $at, $gp, 21
    bne   $at, $s4, bad
    nop
    addiu $at, $gp, 22
    bne   $at, $s5, bad
    nop
    addiu $at, $gp, 23
    bne   $at, $s6, bad
    nop
    addiu $at, $gp, 24
    bne   $at, $s7, bad
    nop
    addiu $at, $gp, 25
    bne   $at, $fp, bad
    nop
    addiu $at, $gp, 26
    bne   $at, $ra, bad
    nop
    mfhi  $at
    bne   $at, $gp, bad
    nop
    mflo  $at
    bne   $at, $gp, bad
    nop
    b     counted
    nop
bad:
    la    $at, errors
    lw    $v0, 0($at)
    addiu $v0, $v0, 1
    sw    $v0, 0($at)
counted:
    la    $at, passes
    lw    $v0, 0($at)
    addiu $v0, $v0, 1
    sw    $v0, 0($at)
    addiu $gp, $gp, 100
    b     next
    nop

    .section .vector_irq, "ax"
irq:
    addiu $sp, $sp, -32
    sw    $t0, 0($sp)
    sw    $t1, 4($sp)
    sw    $t2, 8($sp)
    sw    $t3, 12($sp)
    mfc0  $k0, $14
    sw    $k0, 16($sp)
    mfc0  $k1, $12
    sw    $k1, 20($sp)
    li    $t0, INTSTAT
    lw    $t1, 0($t0)
    ext   $t2, $t1, 8, 3           /* SRIPL */
    andi  $t1, $t1, 0x3F           /* VEC */
    mfc0  $t3, $12
    ins   $t3, $t2, 10, 3          /* IPL = the source's level */
    ins   $t3, $zero, 1, 1         /* EXL off: a higher level may now nest */
    mtc0  $t3, $12
    ehb
    li    $t0, 4
    beq   $t1, $t0, timer1
    nop
    /* Timer 2 */
    la    $t0, count_t2
    lw    $t1, 0($t0)
    addiu $t1, $t1, 1
    sw    $t1, 0($t0)
    la    $t0, in_t1
    lw    $t1, 0($t0)
    beqz  $t1, 2f
    nop
    la    $t0, nested
    lw    $t1, 0($t0)
    addiu $t1, $t1, 1
    sw    $t1, 0($t0)
2:  li    $t0, IFS0CLR
    li    $t1, 0x100
    sw    $t1, 0($t0)
    b     leave
    nop
timer1:
    li    $t0, IFS0CLR
    li    $t1, 0x10
    sw    $t1, 0($t0)
    la    $t0, in_t1
    li    $t1, 1
    sw    $t1, 0($t0)
    li    $t1, 60                  /* a long handler: about 20 us */
3:  addiu $t1, $t1, -1
    bnez  $t1, 3b
    nop
    sw    $zero, 0($t0)
    la    $t0, count_t1
    lw    $t1, 0($t0)
    addiu $t1, $t1, 1
    sw    $t1, 0($t0)
leave:
    di
    ehb
    lw    $k0, 16($sp)
    mtc0  $k0, $14
    lw    $k1, 20($sp)
    mtc0  $k1, $12                 /* Status as taken: EXL set, old IPL */
    lw    $t0, 0($sp)
    lw    $t1, 4($sp)
    lw    $t2, 8($sp)
    lw    $t3, 12($sp)
    addiu $sp, $sp, 32
    ehb
    eret
