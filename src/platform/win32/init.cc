// Set-up every Windows process of ours needs before main: linked into every
// program through the symbol below (see CMakeLists.txt).
#include <openssl/crypto.h>

#include "platform/win32/win.h"

extern "C" {
// Referenced by the linker (-u) so that this file is always part of the
// program.
int tb_platform_win32_init = 0;
}

namespace tb::platform::win32 {
namespace {

struct ProcessSetup {
  ProcessSetup() {
    // The configuration file OpenSSL would read is a path fixed at build
    // time, in a folder an ordinary user may create: never read it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // No message boxes for a missing drive or a crash: a server has no one
    // to answer them.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  }
};

const ProcessSetup setup;

}  // namespace
}  // namespace tb::platform::win32
