#include "core/session_registry.h"

#include <array>
#include <limits>
#include <span>
#include <vector>

#include "platform/secure_random.h"

namespace orvanto {

namespace {

constexpr std::size_t kSessionIdDigits = 16;
constexpr std::size_t kTokenDigits = 24;

// Compares all bytes once the lengths match, so the time taken does not tell how much of a
// guessed token was right.
bool tokens_equal(std::string_view stored, std::string_view given) {
  if (stored.size() != given.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    difference |= static_cast<unsigned char>(stored[i] ^ given[i]);
  }
  return difference == 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

std::string_view upload_auth_error_text(UploadAuthError error) {
  switch (error) {
    case UploadAuthError::SessionNotFound:
      return "session_not_found";
    case UploadAuthError::InvalidToken:
      return "invalid_token";
    case UploadAuthError::FileNotFound:
      return "file_not_found";
  }
  return "invalid_token";
}

namespace {

// One lower-case hexadecimal digit per byte: the low four bits of a uniform byte are uniform
// over the sixteen digits.
std::string hex_digits(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = kDigits[bytes[i] & 0x0f];
  return text;
}

}  // namespace

std::string random_hex_string(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (n > 0) platform::fill_secure_random(bytes);
  return hex_digits(bytes);
}

SessionRegistry::SessionRegistry(const Clock& clock) : clock_(clock) {}

void SessionRegistry::sweep_locked(std::chrono::steady_clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_activity);
    if (idle >= kSessionIdleLimit) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<SessionCreated, SessionBusy> SessionRegistry::create_session(std::string device_id,
                                                                    std::string alias,
                                                                    FileMap files) {
  // The tokens of a large offer take a while to draw: that happens before the lock, so uploads
  // checking their tokens meanwhile are not held up.
  // All of their random bytes come from one call: a call per token was most of the cost.
  Session session;
  std::vector<std::uint8_t> bytes(kSessionIdDigits + files.size() * kTokenDigits);
  platform::fill_secure_random(bytes);
  std::span<const std::uint8_t> unused(bytes);
  session.session_id = hex_digits(unused.first(kSessionIdDigits));
  unused = unused.subspan(kSessionIdDigits);
  for (const auto& [key, file] : files) {
    session.tokens.emplace_hint(session.tokens.end(), key, hex_digits(unused.first(kTokenDigits)));
    unused = unused.subspan(kTokenDigits);
  }

  SessionCreated created{session.session_id, session.tokens};

  // The sessions this one replaces are freed after the lock is released (they can hold a whole
  // library's files): declared before the lock, destroyed after it.
  decltype(sessions_) replaced;
  std::lock_guard lock(mutex_);
  auto now = clock_.steady_now();
  sweep_locked(now);
  for (const auto& [id, live] : sessions_) {
    if (live.device_id != device_id) return fail(SessionBusy{live.alias});
  }
  replaced.swap(sessions_);  // every remaining session belongs to this device

  session.device_id = std::move(device_id);
  session.alias = std::move(alias);
  session.last_activity = now;
  session.files = std::move(files);

  sessions_.insert_or_assign(session.session_id, std::move(session));
  return created;
}

Result<FileDto, UploadAuthError> SessionRegistry::authorize_upload(std::string_view session_id,
                                                                   std::string_view file_key,
                                                                   std::string_view token) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(std::string(session_id));
  if (found == sessions_.end()) return fail(UploadAuthError::SessionNotFound);
  Session& session = found->second;
  auto stored = session.tokens.find(std::string(file_key));
  if (stored == session.tokens.end() || !tokens_equal(stored->second, token)) {
    return fail(UploadAuthError::InvalidToken);
  }
  auto file = session.files.find(std::string(file_key));
  if (file == session.files.end()) return fail(UploadAuthError::FileNotFound);
  session.last_activity = clock_.steady_now();
  return file->second;
}

std::optional<std::string> SessionRegistry::session_alias(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(std::string(session_id));
  if (found == sessions_.end()) return std::nullopt;
  return found->second.alias;
}

std::optional<FileDoneCount> SessionRegistry::mark_file_done(std::string_view session_id,
                                                             std::string_view file_key) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(std::string(session_id));
  if (found == sessions_.end()) return std::nullopt;
  Session& session = found->second;
  session.done.insert(std::string(file_key));
  session.last_activity = clock_.steady_now();
  FileDoneCount count;
  count.done = session.done.size();
  count.total = session.files.size();
  count.all_done = count.done >= count.total;
  return count;
}

std::optional<SessionSnapshot> SessionRegistry::active_session_snapshot() {
  std::lock_guard lock(mutex_);
  sweep_locked(clock_.steady_now());
  if (sessions_.empty()) return std::nullopt;
  const Session& session = sessions_.begin()->second;
  SessionSnapshot snapshot;
  snapshot.session_id = session.session_id;
  snapshot.device_id = session.device_id;
  snapshot.alias = session.alias;
  snapshot.total = session.files.size();
  snapshot.done = session.done.size();
  for (const auto& [key, file] : session.files) {
    snapshot.bytes = saturating_add(snapshot.bytes, file.size);
  }
  return snapshot;
}

void SessionRegistry::remove_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(std::string(session_id));
}

}  // namespace orvanto
