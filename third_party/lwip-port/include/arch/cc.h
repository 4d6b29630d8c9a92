#ifndef VEXLO_LWIP_ARCH_CC_H
#define VEXLO_LWIP_ARCH_CC_H
/* Compiler and platform glue of our lwIP build (Linux, 64 bits). */
#include <stdio.h>
#include <stdlib.h>

#define LWIP_PLATFORM_DIAG(x) do { } while (0)
/* A failed assertion is a bug in the stack or its use: end loudly. */
#define LWIP_PLATFORM_ASSERT(x) do { fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); abort(); } while (0)

unsigned int vexlo_lwip_rand(void);
#define LWIP_RAND() (vexlo_lwip_rand())

#endif /* VEXLO_LWIP_ARCH_CC_H */
