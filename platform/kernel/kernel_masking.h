/*
 * Interrupt masking around the kernel's list work, shared by the kernel's
 * sources. Always inlined: a call frame here would deepen every thread's
 * worst stack path.
 */
#ifndef TESMAR_KERNEL_MASKING_H
#define TESMAR_KERNEL_MASKING_H

#include <sys/types.h>

#include "port.h"

namespace {

__attribute__((always_inline)) inline Status mask(void) {
    Status previous = port_status();
    port_set_status(previous & ~PORT_STATUS_IE);
    return previous;
}

__attribute__((always_inline)) inline void unmask(Status previous) {
    port_set_status((port_status() & ~PORT_STATUS_IE) | (previous & PORT_STATUS_IE));
}

} // namespace

#endif
