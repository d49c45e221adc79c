// Stand-in used only while the administration unit is not part of the
// source tree: a configuration with an "admin" section then fails to start
// with a plain error instead of the build failing. src/cmd/CMakeLists.txt
// picks this file or admin_page.cc.
#include "cmd/program.h"

namespace tb::cmd {

Result<std::unique_ptr<adminPage>> startAdmin(const config::Config&, core::Manager*, std::shared_ptr<logbuf::Buffer>,
                                              const log::Logger&) {
  return Error::New(ErrorKind::kUnsupported, "this build has no administration page");
}

}  // namespace tb::cmd
