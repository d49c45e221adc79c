// The program's events: every name the activity log, its files, the
// webhooks and the event commands can see, with the level each is logged at.
// Units log them through Logger::Log(const Event&, ...), never by a literal
// name, so that this list is the one place to read them all.
//
// Attribute keys keep one meaning everywhere: "proto", "remote", "user",
// "path", "target", "bytes", "reason", "error".
#ifndef TB_LOG_EVENTS_H_
#define TB_LOG_EVENTS_H_

#include "log/log.h"

namespace tb::log::events {

// Sessions of the file servers.
inline constexpr Event kConnect{"connect", Level::kInfo};
inline constexpr Event kDisconnect{"disconnect", Level::kInfo};
inline constexpr Event kLogin{"login", Level::kInfo};
inline constexpr Event kLoginFailed{"login_failed", Level::kWarn};
inline constexpr Event kLoginTimeout{"login_timeout", Level::kInfo};
inline constexpr Event kHomeUnavailable{"home_unavailable", Level::kError};
inline constexpr Event kIdleTimeout{"idle_timeout", Level::kInfo};
inline constexpr Event kKeepaliveTimeout{"keepalive_timeout", Level::kWarn};
inline constexpr Event kSftpLimit{"sftp_limit", Level::kWarn};
// Below the activity log's level: seen only by a handler that asks for debug.
inline constexpr Event kSftpProtocolError{"sftp_protocol_error", Level::kDebug};
inline constexpr Event kCommand{"command", Level::kDebug};  // an FTP command line

// The server set.
inline constexpr Event kListening{"listening", Level::kInfo};
inline constexpr Event kDisconnectForced{"disconnect_forced", Level::kInfo};

// Files.
inline constexpr Event kDenied{"denied", Level::kWarn};
inline constexpr Event kMkdir{"mkdir", Level::kInfo};
inline constexpr Event kDelete{"delete", Level::kInfo};
inline constexpr Event kRename{"rename", Level::kInfo};
inline constexpr Event kUpload{"upload", Level::kInfo};
inline constexpr Event kDownload{"download", Level::kInfo};
inline constexpr Event kUploadFailed{"upload_failed", Level::kWarn};
inline constexpr Event kDownloadFailed{"download_failed", Level::kWarn};

// The connection guard.
inline constexpr Event kRefused{"refused", Level::kWarn};
inline constexpr Event kBlocked{"blocked", Level::kWarn};
inline constexpr Event kUnblocked{"unblocked", Level::kInfo};

// The manager.
inline constexpr Event kStartFailed{"start_failed", Level::kError};
inline constexpr Event kServerFailed{"server_failed", Level::kError};
inline constexpr Event kStopped{"stopped", Level::kInfo};
inline constexpr Event kLogNotSaved{"log_not_saved", Level::kError};
inline constexpr Event kConfigSaved{"config_saved", Level::kInfo};
inline constexpr Event kApiTokenCreated{"api_token_created", Level::kInfo};
inline constexpr Event kApiTokenRevoked{"api_token_revoked", Level::kInfo};
inline constexpr Event kApiTokenSaveFailed{"api_token_save_failed", Level::kWarn};

// The administration page.
inline constexpr Event kAdminLogin{"admin_login", Level::kInfo};
inline constexpr Event kAdminLoginFailed{"admin_login_failed", Level::kWarn};
inline constexpr Event kApiTokenUsed{"api_token_used", Level::kInfo};
inline constexpr Event kApiTokenFailed{"api_token_failed", Level::kWarn};
inline constexpr Event kAdminListening{"admin_listening", Level::kInfo};
inline constexpr Event kAdminFailed{"admin_failed", Level::kError};

// The program.
inline constexpr Event kStopping{"stopping", Level::kInfo};

// Event delivery. Events whose names begin with "hook_" never go to
// webhooks; those beginning with "command_" never start commands.
inline constexpr Event kHookFailed{"hook_failed", Level::kWarn};
inline constexpr Event kHookDropped{"hook_dropped", Level::kWarn};
inline constexpr Event kCommandDone{"command_done", Level::kInfo};
inline constexpr Event kCommandFailed{"command_failed", Level::kWarn};
inline constexpr Event kCommandDropped{"command_dropped", Level::kWarn};

inline constexpr Event kAll[] = {
    kConnect,       kDisconnect,         kLogin,           kLoginFailed,      kLoginTimeout,
    kHomeUnavailable, kIdleTimeout,      kKeepaliveTimeout, kSftpLimit,       kSftpProtocolError,
    kCommand,       kListening,          kDisconnectForced, kDenied,          kMkdir,
    kDelete,        kRename,             kUpload,          kDownload,         kUploadFailed,
    kDownloadFailed, kRefused,           kBlocked,         kUnblocked,        kStartFailed,
    kServerFailed,  kStopped,            kLogNotSaved,     kConfigSaved,      kApiTokenCreated,
    kApiTokenRevoked, kApiTokenSaveFailed, kAdminLogin,    kAdminLoginFailed, kApiTokenUsed,
    kApiTokenFailed, kAdminListening,    kAdminFailed,     kStopping,         kHookFailed,
    kHookDropped,   kCommandDone,        kCommandFailed,   kCommandDropped,
};

}  // namespace tb::log::events

#endif  // TB_LOG_EVENTS_H_
