/* The port 2 monitor: echoes every byte received on port 2. */
#ifndef APPS_ESCUCHAU2_H
#define APPS_ESCUCHAU2_H

#include <sys.h>

THREAD escuchaU2(void);

#endif
