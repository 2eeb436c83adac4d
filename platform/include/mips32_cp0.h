/*
 * CP0 Status and Cause bits of the MIPS32 release-2 core (the PIC32MX's M4K),
 * from the MIPS32 privileged architecture. Plain definitions, so that C, C++
 * and the assembler read them alike: the kernel's MIPS port and the
 * instruction-set back end that runs its image share them.
 */
#ifndef TESMAR_MIPS32_CP0_H
#define TESMAR_MIPS32_CP0_H

/* Status (CP0 register 12) */
#define CP0_STATUS_IE 0x00000001u   /* interrupts enabled */
#define CP0_STATUS_EXL 0x00000002u  /* exception level */
#define CP0_STATUS_ERL 0x00000004u  /* error level (set at reset) */
#define CP0_STATUS_UM 0x00000010u   /* user mode */
#define CP0_STATUS_IM10 0x00000300u /* software interrupt masks IM1..IM0 */
#define CP0_STATUS_BEV 0x00400000u  /* boot exception vectors (set at reset) */
#define CP0_STATUS_CU0 0x10000000u  /* coprocessor 0 usable in user mode */
/* In external-controller (EIC) mode bits 15..10 are the interrupt priority
   level IPL; in compatibility mode the same bits are the masks IM7..IM2. */
#define CP0_STATUS_IPL_SHIFT 10u
#define CP0_STATUS_IPL_BITS 6u
#define CP0_STATUS_IPL_MASK (((1u << CP0_STATUS_IPL_BITS) - 1u) << CP0_STATUS_IPL_SHIFT)

/* Cause (CP0 register 13) */
#define CP0_CAUSE_EXC_SHIFT 2u
#define CP0_CAUSE_EXC_MASK 0x0000007Cu  /* ExcCode */
#define CP0_CAUSE_IV 0x00800000u        /* interrupts use the dedicated vector (+0x200) */
#define CP0_CAUSE_BD 0x80000000u        /* the exception was in a branch delay slot */
/* RIPL in EIC mode, IP7..IP2 otherwise: the same bits as Status.IPL. */
#define CP0_CAUSE_RIPL_SHIFT CP0_STATUS_IPL_SHIFT
#define CP0_CAUSE_RIPL_MASK CP0_STATUS_IPL_MASK

#endif
