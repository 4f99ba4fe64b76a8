// The upload sessions of the phone protocol: one device at a time, one random token per file,
// behind a plain mutex held only for the map work of one operation (never across a wait).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.h"
#include "core/result.h"

namespace orvanto {

// One file a phone offers in prepare-upload.
struct FileDto {
  std::string id;
  std::string file_name;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ms;
  std::optional<std::string> album_name;

  bool operator==(const FileDto&) const = default;
};

// Files keyed by the phone's files-object key (not the FileDto id).
using FileMap = std::map<std::string, FileDto>;
// Files-object key to upload token.
using TokenMap = std::map<std::string, std::string>;

// A session was opened: its 16-digit id and one 24-digit token per file.
struct SessionCreated {
  std::string session_id;
  TokenMap tokens;
};
// Another device holds the live session; owner is its alias.
struct SessionBusy {
  std::string owner;
};

enum class UploadAuthError { SessionNotFound, InvalidToken, FileNotFound };
// "session_not_found", "invalid_token", "file_not_found".
[[nodiscard]] std::string_view upload_auth_error_text(UploadAuthError error);

struct FileDoneCount {
  std::uint64_t done = 0;
  bool all_done = false;  // done >= total
  std::uint64_t total = 0;
};

struct SessionSnapshot {
  std::string session_id;
  std::string device_id;
  std::string alias;
  std::uint64_t total = 0;  // files of the session
  std::uint64_t done = 0;   // files stored so far
  std::uint64_t bytes = 0;  // offered sizes summed, saturating
};

// A session idle this long is dropped at the next sweep (create_session, active_session_snapshot).
inline constexpr std::chrono::seconds kSessionIdleLimit{60};

class SessionRegistry {
 public:
  explicit SessionRegistry(const Clock& clock = system_clock());
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Sweeps idle sessions; refuses while another device's session lives; else replaces this
  // device's session with a new one holding `files` and fresh tokens.
  Result<SessionCreated, SessionBusy> create_session(std::string device_id, std::string alias,
                                                     FileMap files);
  // Checks the file's token (constant time once the lengths match) and renews the session.
  Result<FileDto, UploadAuthError> authorize_upload(std::string_view session_id,
                                                    std::string_view file_key,
                                                    std::string_view token);
  // The alias of the session with this id (the phone that an upload of it comes from); none
  // when the session is gone. Does not renew the session.
  std::optional<std::string> session_alias(std::string_view session_id);
  // Adds the key to the done set and renews the session; none when the session is gone.
  std::optional<FileDoneCount> mark_file_done(std::string_view session_id,
                                              std::string_view file_key);
  // Sweeps idle sessions, then copies the live one, if any.
  std::optional<SessionSnapshot> active_session_snapshot();
  // Removes the session if it is there.
  void remove_session(std::string_view session_id);

 private:
  struct Session {
    std::string session_id;
    std::string device_id;
    std::string alias;
    std::chrono::steady_clock::time_point last_activity;
    FileMap files;
    TokenMap tokens;
    std::unordered_set<std::string> done;
  };
  void sweep_locked(std::chrono::steady_clock::time_point now);

  const Clock& clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
};

// n lower-case hexadecimal digits from a cryptographically strong source.
[[nodiscard]] std::string random_hex_string(std::size_t n);

}  // namespace orvanto
