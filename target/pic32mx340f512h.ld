/*
 * Memory map of the PIC32MX340F512H for the firmware image.
 *
 *   boot flash     0xBFC00000  12 KB   reset vector, start-up, boot exception
 *                                      vector, configuration words at the top
 *   program flash  0x9D000000  512 KB  exception vectors (EBase), code,
 *                                      constants, initial values of data
 *   RAM            0x80000000  32 KB   data, zeroed data, start-up stack on top
 *
 * Addresses are virtual (KSEG0 for program flash and RAM, KSEG1 for boot
 * flash, which runs uncached from reset). There is no linker heap: the only
 * heap is the firmware's static array. The start-up stack, used by main until
 * the kernel runs its first thread, grows down from the top of RAM and keeps
 * at least _min_stack_size bytes free of data.
 */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_reset)

MEMORY
{
  boot_flash (rx)    : ORIGIN = 0xBFC00000, LENGTH = 0x2FF0
  config_words (r)   : ORIGIN = 0xBFC02FF0, LENGTH = 0x10
  program_flash (rx) : ORIGIN = 0x9D000000, LENGTH = 512K
  ram (rw)           : ORIGIN = 0x80000000, LENGTH = 32K
}

_min_stack_size = 1024;
_stack_top = ORIGIN(ram) + LENGTH(ram);

INCLUDE sfr_symbols.ld
INCLUDE platform_symbols.ld

SECTIONS
{
  /* Reset and boot exception vectors: fixed addresses of the core with
     Status.BEV = 1, as it is from reset until the kernel moves the vectors. */
  .reset 0xBFC00000 : { KEEP(*(.reset)) } > boot_flash
  .bev_exception 0xBFC00380 : { KEEP(*(.bev_exception)) } > boot_flash

  /* The configuration words TESMAR_CONFIG_WORDS states: DEVCFG2, DEVCFG1
     and DEVCFG0. DEVCFG3 (user ID, all else reserved) is not in the image
     and stays erased. */
  .config_BFC02FF4 0xBFC02FF4 : { KEEP(*(.config_BFC02FF4)) } > config_words
  .config_BFC02FF8 0xBFC02FF8 : { KEEP(*(.config_BFC02FF8)) } > config_words
  .config_BFC02FFC 0xBFC02FFC : { KEEP(*(.config_BFC02FFC)) } > config_words

  /* Exception base (EBase, set by the start-up): the general exception
     vector at +0x180 and the interrupt vectors from +0x200, _vector_spacing
     bytes apart, where the core goes in EIC mode (Status.BEV = 0,
     Cause.IV = 1, IntCtl.VS != 0). The interrupt controller runs in
     single-vector mode and presents vector 0: one entry, at +0x200, no
     larger than the spacing. The start-up writes IntCtl from _intctl_vs. */
  _vector_spacing = 32;
  _intctl_vs = (_vector_spacing / 32) << 5;     /* IntCtl.VS, bits 9:5 */
  .exception_vectors ORIGIN(program_flash) :
  {
    . = 0x180;
    KEEP(*(.general_exception))
    _general_exception_end = .;
    . = 0x200;
    _interrupt_vector_start = .;
    KEEP(*(.interrupt_vector))
    _interrupt_vector_end = .;
  } > program_flash
  _ebase = ADDR(.exception_vectors);
  ASSERT(_ebase % 4096 == 0, "EBase must be 4 KB aligned")
  ASSERT(_general_exception_end <= _interrupt_vector_start, "the general exception vector runs into the interrupt vector")
  ASSERT(_interrupt_vector_end - _interrupt_vector_start <= _vector_spacing, "the interrupt vector is larger than the vector spacing")
  ASSERT(_intctl_vs != 0, "IntCtl.VS = 0 keeps the core in interrupt compatibility mode")

  .text :
  {
    *(.text .text.*)
    . = ALIGN(4);
    _platform_code_point = .;
  } > program_flash

  .rodata : { *(.rodata .rodata.*) . = ALIGN(4); } > program_flash

  /* The start-up runs no constructors: a firmware object that needs one is
     refused here rather than left uninitialised on the chip. */
  .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) } > program_flash
  ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run by the start-up")

  .data : ALIGN(4)
  {
    _data_start = .;
    *(.data .data.* .sdata .sdata.*)
    . = ALIGN(4);
    _data_end = .;
  } > ram AT > program_flash
  _data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    _bss_start = .;
    *(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(4);
    _bss_end = .;
  } > ram
  _gp = ALIGN(16) + 0x7FF0;
  _platform_data_point = _bss_end;

  .startup_stack _stack_top - _min_stack_size (NOLOAD) :
  {
    . += _min_stack_size;
  } > ram
  ASSERT(_bss_end <= _stack_top - _min_stack_size, "data leave less than the minimum start-up stack")

  /* MIPS ABI records describe a Linux process, not this image. */
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.gnu.attributes) *(.pdr) *(.comment) *(.note .note.*) *(.eh_frame*) *(.mdebug.*) }
}
