// A small libcurl client for the administration page's tests and
// benchmarks: one request, or many over one kept-alive connection.
#ifndef TB_TESTS_ADMIN_CLIENT_H_
#define TB_TESTS_ADMIN_CLIENT_H_

#include <map>
#include <string>
#include <vector>

namespace tb::admin::testing {

struct Reply {
  long status = 0;            // 0 when the request failed
  std::string error;          // curl's reason when it failed
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The first value of the header (name lower-case), or empty.
  std::string header(const std::string& name) const;
};

// One connection's worth of requests; TLS certificates are not checked.
class Client {
 public:
  explicit Client(std::string base);  // "http://127.0.0.1:1234"
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // method "HEAD" sends no body and reads none; an empty body with another
  // method sends none.
  Reply Do(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
           const std::string& body = {});

 private:
  std::string base_;
  void* curl_;
};

}  // namespace tb::admin::testing

#endif  // TB_TESTS_ADMIN_CLIENT_H_
