/*
 * Run-time start-up of the firmware image: from the reset vector to main.
 *
 * The core leaves reset in kernel mode with interrupts off and Status.BEV set,
 * fetching from the boot flash at 0xBFC00000 (KSEG1, uncached). Before any C++
 * code may run, the stack must point at RAM, initialised data must hold its
 * values from flash and zeroed data must be zero. main then runs on this
 * start-up stack until the kernel starts its first thread, and never returns.
 */
    .set noreorder
    .set noat

    .section .reset, "ax", @progbits
    .globl _reset
    .ent _reset
_reset:
    /* The stack grows down from the top of RAM. main leaves its 16-byte
       argument save area to its callers, so it starts below one. */
    la      $sp, _stack_top - 16
    /* Small data is not used (-G0); gp gets its conventional value anyway so
       that a debugger or a future module compiled otherwise finds it set. */
    la      $gp, _gp

    /* Initialised data: copy the words from their load address in flash. */
    la      $t0, _data_load
    la      $t1, _data_start
    la      $t2, _data_end
1:  beq     $t1, $t2, 2f
    nop
    lw      $t3, 0($t0)
    addiu   $t0, $t0, 4
    sw      $t3, 0($t1)
    b       1b
    addiu   $t1, $t1, 4

    /* Zeroed data, the heap array among it. */
2:  la      $t1, _bss_start
    la      $t2, _bss_end
3:  beq     $t1, $t2, 4f
    nop
    sw      $zero, 0($t1)
    b       3b
    addiu   $t1, $t1, 4

    /* main is in program flash, outside the 256 MB region of the boot
       flash, so it is reached by register, not by jal. */
4:  la      $t0, main
    jalr    $t0
    nop
    /* main never returns; if it did, stop here. */
5:  b       5b
    nop
    .end _reset

    /* Any exception taken before the kernel has moved the vectors is a fault
       of the start-up: stop where a debugger finds it. */
    .section .bev_exception, "ax", @progbits
    .globl _bev_exception
    .ent _bev_exception
_bev_exception:
    sdbbp
6:  b       6b
    nop
    .end _bev_exception
