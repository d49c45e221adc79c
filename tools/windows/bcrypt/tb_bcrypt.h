/* bcrypt for the Windows build: libxcrypt's crypt-bcrypt.c behind two
   calls. Thread-safe (no state outside the caller's buffers). */
#ifndef TB_BCRYPT_H
#define TB_BCRYPT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The room a setting or a hash needs, with its terminating NUL. */
#define TB_BCRYPT_OUTPUT_SIZE 64

/* Writes "$2a$<cost>$<22 salt characters>" made from 16 random bytes.
   0 on success; -1 for a cost outside 4..31 or a short buffer. */
int tb_bcrypt_gensalt_2a(unsigned long cost, const unsigned char random16[16], char *out, size_t out_size);

/* Hashes a NUL-terminated password with a setting or a whole hash
   ($2a$, $2b$ or $2y$; only the first 29 characters are read). 0 on
   success with the hash in out; -1 for a malformed setting. The work
   memory is cleared before returning. */
int tb_bcrypt_hash(const char *password, const char *setting, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif
