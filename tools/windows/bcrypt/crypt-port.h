/* What crypt-bcrypt.c of libxcrypt expects from the library around it,
   for compiling that one file alone (the Windows build has no libxcrypt).
   Only the bcrypt variants $2a$, $2b$ and $2y$ are compiled in. */
#ifndef TB_BCRYPT_CRYPT_PORT_H
#define TB_BCRYPT_CRYPT_PORT_H

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifndef static_assert
#define static_assert(expr, message) _Static_assert(expr, message)
#endif

#define INCLUDE_bcrypt 1
#define INCLUDE_bcrypt_a 1
#define INCLUDE_bcrypt_x 0
#define INCLUDE_bcrypt_y 1

#define ARG_UNUSED(x) x __attribute__((__unused__))
#define XCRYPT_USE_BIGENDIAN 0

/* The sizes libxcrypt gives its callers' buffers. */
#define CRYPT_OUTPUT_SIZE 384
#define ALG_SPECIFIC_SIZE 8192

/* Our own names, so nothing clashes with another copy of the code. */
#define crypt_bcrypt_rn tb_xcrypt_bcrypt_rn
#define gensalt_bcrypt_rn tb_xcrypt_gensalt_bcrypt_rn
#define crypt_bcrypt_a_rn tb_xcrypt_bcrypt_a_rn
#define gensalt_bcrypt_a_rn tb_xcrypt_gensalt_bcrypt_a_rn
#define crypt_bcrypt_y_rn tb_xcrypt_bcrypt_y_rn
#define gensalt_bcrypt_y_rn tb_xcrypt_gensalt_bcrypt_y_rn

void crypt_bcrypt_rn(const char *phrase, size_t phr_size, const char *setting, size_t set_size, uint8_t *output,
                     size_t out_size, void *scratch, size_t scr_size);
void gensalt_bcrypt_rn(unsigned long count, const uint8_t *rbytes, size_t nrbytes, uint8_t *output, size_t o_size);
void crypt_bcrypt_a_rn(const char *phrase, size_t phr_size, const char *setting, size_t set_size, uint8_t *output,
                       size_t out_size, void *scratch, size_t scr_size);
void gensalt_bcrypt_a_rn(unsigned long count, const uint8_t *rbytes, size_t nrbytes, uint8_t *output, size_t o_size);
void crypt_bcrypt_y_rn(const char *phrase, size_t phr_size, const char *setting, size_t set_size, uint8_t *output,
                       size_t out_size, void *scratch, size_t scr_size);
void gensalt_bcrypt_y_rn(unsigned long count, const uint8_t *rbytes, size_t nrbytes, uint8_t *output, size_t o_size);

#endif
