/*
 * Errors share one immutable Rep. New and FromErrno make the first link, and Wrap, WrapAs and
 * Rewrite each add a link whose cause is the error they were called on. Join gathers several
 * errors in a list instead of a chain. Is walks the cause chain and looks into every joined error
 * recursively, while sys_errno follows only the cause chain.
 */
#include "base/error.h"

#include <cerrno>
#include <system_error>

namespace tb {

struct Error::Rep {
  ErrorKind kind;
  std::string message;
  int sys_errno = 0;
  Error cause;
  std::vector<Error> joined;
};

Error Error::New(ErrorKind kind, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->kind = kind;
  rep->message = std::move(message);
  return Error(std::move(rep));
}

ErrorKind Error::KindOfErrno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::kNotFound;
    case EACCES:
    case EPERM: return ErrorKind::kPermission;
    case EEXIST: return ErrorKind::kExists;
    case ENOTDIR: return ErrorKind::kNotDirectory;
    case EISDIR: return ErrorKind::kIsDirectory;
    case ENOTEMPTY: return ErrorKind::kNotEmpty;
#ifdef EDQUOT  // not in every C library
    case EDQUOT:
#endif
    case ENOSPC: return ErrorKind::kNoSpace;
    case EFBIG: return ErrorKind::kTooLarge;
    case ETIMEDOUT: return ErrorKind::kTimeout;
    case EINVAL:
    case ENAMETOOLONG: return ErrorKind::kInvalidArgument;
    default: return ErrorKind::kOther;
  }
}

Error Error::FromErrno(int err, std::string_view context) {
  // The C library's text for the number, as strerror gives it.
  std::string reason = std::generic_category().message(err);
  // System messages read as the rest of our messages: lower case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  auto rep = std::make_shared<Rep>();
  rep->kind = KindOfErrno(err);
  rep->sys_errno = err;
  rep->message = context.empty() ? reason : std::string(context) + ": " + reason;
  return Error(std::move(rep));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  // A static empty string, so the returned reference stays valid for an ok error.
  return rep_ ? rep_->message : kEmpty;
}

ErrorKind Error::kind() const { return rep_ ? rep_->kind : ErrorKind::kOther; }

int Error::sys_errno() const {
  // Returns the first non-zero errno from the outermost link inward. Errors gathered by Join are
  // not searched.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->sys_errno != 0) return r->sys_errno;
  }
  return 0;
}

bool Error::Is(ErrorKind kind) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->kind == kind) return true;
    for (const Error& j : r->joined) {
      // Recursing here lets a kind buried in a joined error's own cause chain still match.
      if (j.Is(kind)) return true;
    }
  }
  return false;
}

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

Error Error::Wrap(std::string_view prefix) const {
  if (ok()) return Error();
  return WrapAs(rep_->kind, prefix);
}

Error Error::WrapAs(ErrorKind kind, std::string_view prefix) const {
  if (ok()) return Error();
  auto rep = std::make_shared<Rep>();
  rep->kind = kind;
  rep->message = std::string(prefix) + ": " + rep_->message;
  // The new link shares this error's Rep as its cause.
  rep->cause = *this;
  return Error(std::move(rep));
}

Error Error::Rewrite(std::string message) const {
  if (ok()) return Error();
  auto rep = std::make_shared<Rep>();
  rep->kind = rep_->kind;
  rep->message = std::move(message);
  rep->cause = *this;
  return Error(std::move(rep));
}

Error Join(const std::vector<Error>& errors) {
  std::shared_ptr<Error::Rep> rep;
  for (const Error& e : errors) {
    if (e.ok()) continue;
    // The first non-ok error sets the kind. For example, joining ok, A ("x") and B ("y") gives the
    // message "x\ny" with A's kind.
    if (!rep) {
      rep = std::make_shared<Error::Rep>();
      rep->kind = e.kind();
    } else {
      rep->message += '\n';
    }
    rep->message += e.message();
    rep->joined.push_back(e);
  }
  // An empty list, or one that holds only ok errors, joins to ok.
  if (!rep) return Error();
  return Error(std::move(rep));
}

}  // namespace tb
