#ifndef TESMAR_ERRNO_H
#define TESMAR_ERRNO_H

#ifdef __cplusplus
extern "C" {
#endif

extern int errno;

#define EINVAL 22
#define ENOMEM 12
#define EAGAIN 11

#ifdef __cplusplus
}
#endif

#endif
