/*
 * Run-time start-up of the firmware image: from the reset vector to main.
 *
 * The core leaves reset (power-on, watchdog, or an NMI, which comes here too)
 * fetching from the boot flash at 0xBFC00000 (KSEG1, uncached). The
 * architecture defines only Status.BEV = 1 and ERL = 1 then; the rest of
 * Status, Cause, the general registers, HI/LO and RAM hold whatever they
 * held, so every CP0 register the image depends on is written here with a
 * whole value, and nothing reads a register or a RAM word it did not write.
 * Before any C++ code may run, the stack must point at RAM, initialised data
 * must hold its values from flash and zeroed data must be zero. main then
 * runs on this start-up stack until the kernel starts its first thread, and
 * never returns. docs/silicon-checklist.md lists the facts this relies on.
 */
    .set noreorder
    .set noat

    .section .reset, "ax", @progbits
    .globl _reset
    .ent _reset
_reset:
    /* Status first, as a whole: kernel mode, boot vectors (BEV), error level
       (ERL) as at reset, and everything reset leaves undefined cleared:
       IE, EXL, UM, IPL (15:10), CU, RP, RE, and the NMI and soft-reset
       flags. */
    li      $t4, 0x00400004             /* BEV | ERL */
    mtc0    $t4, $12
    ehb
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

    /* Exceptions and interrupts. EBase is written while BEV is still set
       (the architecture leaves a write with BEV = 0 undefined). The PIC32's
       interrupt controller is an external (EIC) controller, and the core
       takes its vector only in EIC mode: Config3.VEIC = 1 (the PIC32's M4K),
       Cause.IV = 1, Status.BEV = 0 and IntCtl.VS != 0; with VS = 0 it stays
       in compatibility mode. VS gives the spacing the linker script lays
       the vectors out with (_intctl_vs); in single-vector mode the
       controller presents vector 0, so every interrupt comes to
       EBase + 0x200. Cause as a whole: IV, the core timer counting (DC = 0),
       no software interrupt requested. Config.K0 = 2: KSEG0 uncached, as the
       CHECON reset values (7 flash wait states, no prefetch) assume. */
4:  la      $t4, _ebase
    mtc0    $t4, $15, 1
    la      $t4, _intctl_vs
    mtc0    $t4, $12, 1
    li      $t4, 0x00800000             /* Cause.IV */
    mtc0    $t4, $13
    mfc0    $t4, $16
    li      $t5, 2
    ins     $t4, $t5, 0, 3              /* Config.K0 */
    mtc0    $t4, $16
    ehb
    /* Status as a whole again: kernel mode, normal vectors (BEV = 0), error
       and exception level off, interrupts off at level 0. main turns the
       kernel's interrupt machinery on. */
    mtc0    $zero, $12
    ehb

    /* main is in program flash, outside the 256 MB region of the boot
       flash, so it is reached by register, not by jal; jalr.hb also clears
       the instruction hazards of the BEV, ERL and K0 changes before the
       first fetch from KSEG0. */
    la      $t0, main
    jalr.hb $t0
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
       and EPC go to _fault_cause and _fault_epc, then the core waits in
       _fault_stop with interrupts off for ever (a watchdog that is on
       resets the chip from there). _fault_record is only reached from an
       exception vector, where the core has set EXL (or ERL, before the
       vectors moved): no interrupt is taken, so k0 and k1 are its own. */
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

    /* Also called from C (a kernel halt) with interrupts possibly on: di
       masks them in one instruction, so nothing here reads or writes a
       register an interrupt could change in between. */
    .globl _fault_stop
    .ent _fault_stop
_fault_stop:
    di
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
