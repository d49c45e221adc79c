// Force-included into base/error.cc in the Windows build only, until that
// file stops using these POSIX spellings: what the Windows C library lacks.
#ifndef TB_CMAKE_MINGW_COMPAT_H_
#define TB_CMAKE_MINGW_COMPAT_H_

#include <errno.h>
#include <string.h>

#ifndef EDQUOT
// Winsock's number for it, which no C library error takes.
#define EDQUOT 10069
#endif

// The GNU form: returns the text.
static inline char* strerror_r(int err, char* buf, size_t n) {
  if (strerror_s(buf, n, err) != 0 && n > 0) buf[0] = '\0';
  return buf;
}

#endif  // TB_CMAKE_MINGW_COMPAT_H_
