#ifndef TESMAR_ERRNO_H
#define TESMAR_ERRNO_H

extern int errno;

#define EINVAL 22
#define ENOMEM 12
#define EAGAIN 11

#endif
