// Turning a request head read by Beast into the handler's Request. Only the
// HTTP layer (and the fuzz harness that stands in for it) include this, so
// Beast stays out of every other file.
#ifndef TB_ADMIN_BEAST_REQUEST_H_
#define TB_ADMIN_BEAST_REQUEST_H_

#include <string>
#include <utility>

#include <boost/beast/http/message.hpp>

#include "admin/message.h"

namespace tb::admin {

// Method, target and header fields of head (names lower-cased, in the order
// they came) from the client at remote. The body is the caller's to add.
inline Request RequestOf(const boost::beast::http::request_header<>& head, std::string remote) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.remote = std::move(remote);
  for (const auto& f : head) {
    std::string name(f.name_string());
    for (char& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  return req;
}

}  // namespace tb::admin

#endif  // TB_ADMIN_BEAST_REQUEST_H_
