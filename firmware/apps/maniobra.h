/* The maneuver thread: reads the clock, blinks RB4, prints the time of day. */
#ifndef APPS_MANIOBRA_H
#define APPS_MANIOBRA_H

#include <sys.h>

THREAD maniobra(void);

#endif
