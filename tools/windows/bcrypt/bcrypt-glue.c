/* The two calls of tb_bcrypt.h over libxcrypt's bcrypt functions. */
#include "tb_bcrypt.h"

#include <stdlib.h>

#include "crypt-port.h"

/* Writes through a volatile pointer so the zeroing of memory about to be freed is still carried
   out. */
static void clear(void *p, size_t n) {
  volatile unsigned char *v = p;
  while (n--) *v++ = 0;
}

int tb_bcrypt_gensalt_2a(unsigned long cost, const unsigned char random16[16], char *out, size_t out_size) {
  if (out_size < TB_BCRYPT_OUTPUT_SIZE || cost < 4 || cost > 31) return -1;
  out[0] = '\0';
  int saved = errno;
  /* The libxcrypt calls return nothing, so failure shows only as a set errno or an output not
     starting with '$'. The caller's errno is restored afterwards. */
  errno = 0;
  gensalt_bcrypt_a_rn(cost, random16, 16, (uint8_t *)out, out_size);
  int failed = errno != 0 || out[0] != '$';
  errno = saved;
  return failed ? -1 : 0;
}

int tb_bcrypt_hash(const char *password, const char *setting, char *out, size_t out_size) {
  /* 29 is "$2a$" plus two cost digits and '$' plus 22 salt characters. */
  if (out_size < TB_BCRYPT_OUTPUT_SIZE || strlen(setting) < 29) return -1;
  void *scratch = calloc(1, ALG_SPECIFIC_SIZE);
  if (scratch == NULL) return -1;
  memset(out, 0, out_size);
  int saved = errno;
  errno = 0;
  const size_t pl = strlen(password), sl = strlen(setting);
  /* For "$2b$10$..." index 2 is 'b'. Any other letter fails with EINVAL. */
  switch (setting[2]) {
    case 'a': crypt_bcrypt_a_rn(password, pl, setting, sl, (uint8_t *)out, out_size, scratch, ALG_SPECIFIC_SIZE); break;
    case 'b': crypt_bcrypt_rn(password, pl, setting, sl, (uint8_t *)out, out_size, scratch, ALG_SPECIFIC_SIZE); break;
    case 'y': crypt_bcrypt_y_rn(password, pl, setting, sl, (uint8_t *)out, out_size, scratch, ALG_SPECIFIC_SIZE); break;
    default: errno = EINVAL; break;
  }
  int failed = errno != 0 || out[0] != '$';
  errno = saved;
  clear(scratch, ALG_SPECIFIC_SIZE);
  free(scratch);
  /* On failure out is wiped, so no partial output is left behind. */
  if (failed) memset(out, 0, out_size);
  return failed ? -1 : 0;
}
