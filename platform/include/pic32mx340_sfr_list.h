/*
 * Special function registers of the PIC32MX340F512H that this firmware uses
 * or the simulated chip models, at their KSEG1 addresses from the
 * PIC32MX3xx/4xx data sheet.
 *
 * SFR(name, address)   one register
 * SFR4(name, address)  a register with its CLR (+4), SET (+8) and INV (+C)
 *                      companions, which clear, set or invert exactly the bits
 *                      written and leave the others alone.
 *
 * This list is the single source of the register map: the chip header turns
 * it into declarations, the target linker script into addresses, and the
 * simulated chip maps its models at them (sim/chip/sfr_map.h; a test checks
 * that every register here, companions included, reaches a model).
 */
/* Watchdog */
SFR4(WDTCON,   0xBF800000u)
/* Timer 1 (type A) and Timer 2 (type B) */
SFR4(T1CON,    0xBF800600u)
SFR4(TMR1,     0xBF800610u)
SFR4(PR1,      0xBF800620u)
SFR4(T2CON,    0xBF800800u)
SFR4(TMR2,     0xBF800810u)
SFR4(PR2,      0xBF800820u)
/* I2C1 */
SFR4(I2C1CON,  0xBF805000u)
SFR4(I2C1STAT, 0xBF805010u)
SFR4(I2C1ADD,  0xBF805020u)
SFR4(I2C1MSK,  0xBF805030u)
SFR4(I2C1BRG,  0xBF805040u)
SFR4(I2C1TRN,  0xBF805050u)
SFR(I2C1RCV,   0xBF805060u)
/* UART1 */
SFR4(U1MODE,   0xBF806000u)
SFR4(U1STA,    0xBF806010u)
SFR(U1TXREG,   0xBF806020u)
SFR(U1RXREG,   0xBF806030u)
SFR4(U1BRG,    0xBF806040u)
/* UART2 */
SFR4(U2MODE,   0xBF806200u)
SFR4(U2STA,    0xBF806210u)
SFR(U2TXREG,   0xBF806220u)
SFR(U2RXREG,   0xBF806230u)
SFR4(U2BRG,    0xBF806240u)
/* Debug/peripheral pin control */
SFR4(DDPCON,   0xBF80F200u)
/* Reset control (cause of the last reset) */
SFR4(RCON,     0xBF80F600u)
/* Interrupt controller */
SFR4(INTCON,   0xBF881000u)
SFR(INTSTAT,   0xBF881010u)
SFR4(IFS0,     0xBF881030u)
SFR4(IFS1,     0xBF881040u)
SFR4(IEC0,     0xBF881060u)
SFR4(IEC1,     0xBF881070u)
SFR4(IPC0,     0xBF881090u)
SFR4(IPC1,     0xBF8810A0u)
SFR4(IPC2,     0xBF8810B0u)
SFR4(IPC3,     0xBF8810C0u)
SFR4(IPC4,     0xBF8810D0u)
SFR4(IPC5,     0xBF8810E0u)
SFR4(IPC6,     0xBF8810F0u)
SFR4(IPC7,     0xBF881100u)
SFR4(IPC8,     0xBF881110u)
SFR4(IPC9,     0xBF881120u)
SFR4(IPC11,    0xBF881140u)
/* Bus matrix: RAM and flash partitions (the instruction-set back end fetches
   from RAM only inside the kernel program partition) */
SFR4(BMXCON,   0xBF882000u)
SFR4(BMXDKPBA, 0xBF882010u)
SFR4(BMXDUDBA, 0xBF882020u)
SFR4(BMXDUPBA, 0xBF882030u)
SFR4(BMXDRMSZ, 0xBF882040u)
SFR4(BMXPUPBA, 0xBF882050u)
SFR4(BMXPFMSZ, 0xBF882060u)
SFR4(BMXBOOTSZ, 0xBF882070u)
/* I/O ports */
SFR4(TRISB,    0xBF886040u)
SFR4(PORTB,    0xBF886050u)
SFR4(LATB,     0xBF886060u)
SFR4(ODCB,     0xBF886070u)
SFR4(TRISF,    0xBF886140u)
SFR4(PORTF,    0xBF886150u)
SFR4(LATF,     0xBF886160u)
SFR4(ODCF,     0xBF886170u)
SFR4(TRISG,    0xBF886180u)
SFR4(PORTG,    0xBF886190u)
SFR4(LATG,     0xBF8861A0u)
SFR4(ODCG,     0xBF8861B0u)
