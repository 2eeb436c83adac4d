/* Tiny test programs for the instruction-set back end: code in boot flash
   from the reset vector, variables in RAM (not initialised by anyone), the
   general exception vector at EBase + 0x180 and the interrupt vector at
   EBase + 0x200 in program flash, configuration words at
   the top of boot flash. */
ENTRY(_reset)
SECTIONS
{
  .reset 0xBFC00000 : { KEEP(*(.reset)) }
  .vector_general 0x9D000180 : { KEEP(*(.vector_general)) }
  .vectors 0x9D000200 : { KEEP(*(.vector_irq)) }
  .vector_t1 0x9D000280 : { KEEP(*(.vector_t1)) }
  .text 0x9D001000 : { *(.text*) }
  .config 0xBFC02FF0 : { KEEP(*(.config)) }
  .bss 0x80000000 (NOLOAD) : { *(.bss*) }
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) }
}
