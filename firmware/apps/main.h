/* The root thread of the delivered image. */
#ifndef APPS_MAIN_H
#define APPS_MAIN_H

#include <sys.h>

THREAD Main(void);

#endif
