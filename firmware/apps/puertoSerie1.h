/* The port 1 monitor: prompts on port 1 and echoes what it receives there. */
#ifndef APPS_PUERTOSERIE1_H
#define APPS_PUERTOSERIE1_H

#include <sys.h>

THREAD puertoSerie1(void);

#endif
