/*
 * Implements the engine's callbacks for one server. On connect it registers a session whose close
 * action asks the engine to drop that client id, and records it in clients_. On login it checks
 * the guard and the user list, opens the user's home as a confined vfs::FS, and hands the engine a
 * clientFS over it. The same FS is kept in the client's value slot, so a later login or the
 * disconnect can close it. clients_ holds an id from ClientConnected until ClientDisconnected.
 */
#include "ftpd/driver.h"

#include "ftpd/clientfs.h"
#include "log/events.h"
#include "vfs/fs.h"

namespace tb::ftpd {

// log_ and sessions_ read opts_, not opts: members are initialized in declaration order, opts_
// comes first, and opts has already been moved from.
driver::driver(Options opts, engine::Settings settings)
    : opts_(std::move(opts)),
      settings_(std::move(settings)),
      log_(opts_.Log.With({log::Str("proto", opts_.Config.Protocol)})),
      sessions_(opts_.Config.Protocol) {}

Result<std::shared_ptr<engine::TLSConfig>> driver::GetTLSConfig() {
  if (!opts_.TLS) return Error::New(ErrorKind::kUnsupported, "TLS is not enabled on this server");
  return opts_.TLS;
}

Result<std::string> driver::ClientConnected(engine::ClientContext& client) {
  engine::Server* srv = engine_;
  uint32_t id = client.Id();
  std::string remote = client.RemoteAddr();
  // The lambda captures engine_ as it is now, so SetEngine must run before clients arrive; with a
  // null engine the session's close does nothing.
  auto s = sessions_.Add(remote, [srv, id] {
    if (srv != nullptr) srv->CloseClient(id);
  });
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients_[id] = s;
  }
  log_.Log(log::events::kConnect, {log::Str("remote", remote)});
  return std::string("Welcome");
}

Result<std::shared_ptr<engine::FileSystem>> driver::AuthUser(engine::ClientContext& client, const std::string& user,
                                                             const std::string& password) {
  const std::string remote = client.RemoteAddr();
  log::Logger clog = log_.With({log::Str("remote", remote), log::Str("user", user)});
  const auto& guard = opts_.Guard;
  if (guard && guard->Blocked(remote)) {
    clog.Log(log::events::kLoginFailed, {log::Str("reason", "address is blocked")});
    return Error::New(ErrorKind::kPermission, "too many wrong passwords; try again later");
  }
  // With no user list no login can succeed.
  const auth::User* u = opts_.Users ? opts_.Users->Authenticate(user, password) : nullptr;
  if (u == nullptr) {
    clog.Log(log::events::kLoginFailed);
    // Only wrong passwords are reported to the guard; attempts refused because the address is
    // blocked are not counted again.
    if (guard) guard->LoginFailed(remote);
    return Error::New(ErrorKind::kPermission, "invalid username or password");
  }
  auto home = vfs::OpenHome(opts_.RootDir, u->Home);
  if (!home.ok()) {
    clog.Log(log::events::kHomeUnavailable, {log::Str("error", home.error().message())});
    return Error::New("home folder is unavailable");
  }
  // The FS of an earlier login is closed only once the new login has passed every check, so a
  // failed PASS leaves the earlier slot as it was.
  closeSession(client);
  auto fs = vfs::New(*home, u->Perms, clog);
  fs->SetMaxFileSize(guard ? guard->MaxUpload() : 0);
  std::shared_ptr<session::Session> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(client.Id());
    if (it != clients_.end()) s = it->second;
  }
  // An id with no recorded session still logs in, but its FS gets no meter and no session learns
  // the user name.
  if (s) {
    fs->SetMeter(s);
    s->SetUser(u->Name);
  }
  client.SetValue(fs);
  clog.Log(log::events::kLogin, {log::Str("method", "password")});
  return std::shared_ptr<engine::FileSystem>(std::make_shared<clientFS>(fs));
}

void driver::LoginTimedOut(engine::ClientContext& client, std::chrono::seconds grace) {
  log_.Log(log::events::kLoginTimeout, {log::Str("remote", client.RemoteAddr()), log::Int("seconds", grace.count())});
}

void driver::closeSession(engine::ClientContext& client) {
  auto v = client.Value();
  // The slot is emptied before Close is called, so a second call on the same client finds nothing;
  // Close's error is ignored.
  if (!v) return;
  client.SetValue(nullptr);
  (void)std::static_pointer_cast<vfs::FS>(v)->Close();
}

void driver::ClientDisconnected(engine::ClientContext& client) {
  std::shared_ptr<session::Session> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(client.Id());
    if (it != clients_.end()) {
      s = std::move(it->second);
      clients_.erase(it);
    }
  }
  // The session leaves the registry before the FS is closed, so the registry no longer lists a
  // client whose files are being shut.
  if (s) sessions_.Remove(*s);
  closeSession(client);
  log_.Log(log::events::kDisconnect, {log::Str("remote", client.RemoteAddr())});
}

}  // namespace tb::ftpd
