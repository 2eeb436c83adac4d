/*
 * Run-time start-up of the firmware image: from the reset vector to main.
 *
 * The core leaves reset (power-on or watchdog) in kernel mode with interrupts
 * off and Status.BEV and ERL set, fetching from the boot flash at 0xBFC00000
 * (KSEG1, uncached). RAM holds whatever it held: nothing here relies on it. Before any C++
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

    /* Exceptions and interrupts: the vectors move from the boot flash to
       EBase in program flash (written while BEV is still set, as the core
       requires); all interrupts come to one vector, EBase + 0x200
       (IntCtl.VS = 0, Cause.IV = 1). Then normal exception vectors, error
       and exception level off, interrupts off at level 0: main turns the
       kernel's interrupt machinery on. CHECON and Config.K0 keep their
       reset values. */
4:  la      $t4, _ebase
    mtc0    $t4, $15, 1
    mtc0    $zero, $12, 1
    li      $t4, 0x00800000
    mtc0    $t4, $13
    ehb
    mfc0    $t4, $12
    li      $t5, ~(0x00400000 | 0x00001C00 | 0x17)
    and     $t4, $t4, $t5
    mtc0    $t4, $12
    ehb

    /* main is in program flash, outside the 256 MB region of the boot
       flash, so it is reached by register, not by jal. */
    la      $t0, main
    jalr    $t0
    nop
    /* main never returns; if it did, stop here. */
5:  b       5b
    nop
    .end _reset

    /* Any exception taken before the start-up has moved the vectors is a
       fault of the start-up: record Cause and EPC and stop. */
    .section .bev_exception, "ax", @progbits
    .globl _bev_exception
    .ent _bev_exception
_bev_exception:
    la      $k0, _fault_record
    jr      $k0
    nop
    .end _bev_exception

    /* The fault stop, for an exception that is not an interrupt (from here
       or from the kernel's exception vector) and for a kernel halt: Cause
       and EPC go to _fault_cause and _fault_epc, then the
       core waits in _fault_stop with interrupts off for ever (a watchdog
       that is on resets the chip from there). */
    .text
    .globl _fault_record
    .ent _fault_record
_fault_record:
    mfc0    $k0, $13
    la      $k1, _fault_cause
    sw      $k0, 0($k1)
    mfc0    $k0, $14
    la      $k1, _fault_epc
    sw      $k0, 0($k1)
    .end _fault_record

    .globl _fault_stop
    .ent _fault_stop
_fault_stop:
    mfc0    $k0, $12
    li      $k1, ~1
    and     $k0, $k0, $k1
    mtc0    $k0, $12
    ehb
7:  wait
    b       7b
    nop
    .end _fault_stop

    /* Zeroed by the start-up, so a value here is from this run. */
    .bss
    .align 2
    .globl _fault_cause
_fault_cause:
    .space 4
    .globl _fault_epc
_fault_epc:
    .space 4
