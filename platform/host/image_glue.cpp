/*
 * The host side of a firmware image: the port of our kernel onto the
 * simulated chip, the compiler's function-entry hooks, and the entry points
 * the simulator calls. Everything goes through the table the simulator hands
 * over in tesmar_image_attach.
 */
#include <sys.h>

#include "kernel/kernel_internal.h"
#include "kernel/port.h"
#include "tesmar_host_if.h"

int main();

#define NO_INSTRUMENT __attribute__((no_instrument_function))

extern "C" {

/* The table the simulator hands over, copied: see tesmar_host_sfr.h. */
__attribute__((visibility("hidden"))) struct tesmar_host_if tesmar_host;

NO_INSTRUMENT void tesmar_image_attach(const struct tesmar_host_if *host) { tesmar_host = *host; }

/* The reset vector: the run-time start-up is the simulator's restoring of the
   image's data, so what is left is to call main. */
NO_INSTRUMENT void tesmar_image_start(void) { (void)main(); }

NO_INSTRUMENT int tesmar_image_thread_info(int index, struct tesmar_thread_info *out) {
    struct kernel_thread_report r;
    if (!kernel_thread_report(index, &r)) return 0;
    out->entry = r.entry;
    out->priority = r.priority;
    out->stack_size = r.stack_size;
    out->stack_used = r.stack_used;
    out->context = r.context;
    out->state = r.state;
    return 1;
}

NO_INSTRUMENT void __cyg_profile_func_enter(void *function, void *call_site) {
    tesmar_host.fn_enter(tesmar_host.context, function, call_site);
}

NO_INSTRUMENT void __cyg_profile_func_exit(void *function, void *call_site) {
    tesmar_host.fn_exit(tesmar_host.context, function, call_site);
}

} // extern "C"

uint32_t port_status(void) { return tesmar_host.cpu_status(tesmar_host.context); }
void port_set_status(uint32_t status) { tesmar_host.cpu_set_status(tesmar_host.context, status); }
void port_wait(void) { tesmar_host.cpu_wait(tesmar_host.context); }
/* Firmware code runs on the simulator's host stacks; the kernel's stack block
   (from the firmware heap, filled with the pattern) stays as on the chip. */
int port_context_create(void (*entry)(void *), void *arg, const void *entry_symbol, void *, uint32_t) {
    return tesmar_host.ctx_create(tesmar_host.context, entry, arg, entry_symbol);
}
void port_context_switch(int to) { tesmar_host.ctx_switch(tesmar_host.context, to); }
void port_kernel_call(int kind) { tesmar_host.kernel_call(tesmar_host.context, kind); }
void port_event(int kind, uint32_t a, uint32_t b, const char *text) {
    tesmar_host.kernel_event(tesmar_host.context, kind, a, b, text);
}
