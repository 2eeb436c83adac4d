/* The root thread of the communicator build. */
#ifndef APPS_MAINCOMUNICADOR_H
#define APPS_MAINCOMUNICADOR_H

#include <sys.h>

THREAD MainComunicador(void);
THREAD vigilaEnlace(void);

#endif
