// Every fixed text of the phone API in one place: refusals, error bodies, log lines.
#pragma once

#include <string_view>

namespace orvanto::http_text {

// Refusals made before a handler runs.
inline constexpr std::string_view kExpectedJson =
    "Expected request with `Content-Type: application/json`";
// Unlike the other body texts, this has no {} slot, so a size refusal carries no further detail.
inline constexpr std::string_view kBodyTooLong =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBodyUnreadable = "Failed to buffer the request body: {}";
// Kept apart from kBodyWrongShape: text that is not JSON is a fault of the text, while JSON of the
// wrong form is a fault of its shape. kTrailingCharacters relies on that split.
inline constexpr std::string_view kBodyNotJson = "Failed to parse the request body as JSON: {}";
inline constexpr std::string_view kBodyWrongShape =
    "Failed to deserialize the JSON body into the target type: {}";
// The {} slot takes the reason the query string could not be read.
inline constexpr std::string_view kBadQuery = "Failed to deserialize query string: {}";
inline constexpr std::string_view kBadTarget = "Invalid request target";
inline constexpr std::string_view kHeaderTooLarge = "Request header fields too large";
inline constexpr std::string_view kInternalError = "internal error";

// Query reading.
inline constexpr std::string_view kDuplicateField = "duplicate field `{}`";
// The {} slot takes the field's name, as in kDuplicateField above.
inline constexpr std::string_view kMissingField = "missing field `{}`";
// These three texts name the ways a number can fail: an empty value, a non-digit such as "12a", or
// digits past the target type's range, such as 300 for an 8-bit field.
inline constexpr std::string_view kIntegerEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntegerInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntegerTooLarge = "number too large to fit in target type";

// The JSON reader's text for an array record with more elements than the record has: that is a
// fault of the text (400), not of its shape (422).
inline constexpr std::string_view kTrailingCharacters = "trailing characters";

// Register: a text of the phone longer than the paired-phone table keeps.
inline constexpr std::string_view kTextTooLong = "{} too long: at most {} bytes";

// Upload and cancel.
inline constexpr std::string_view kSessionNotFound = "session_not_found";
// These are bare codes with underscores rather than sentences. The texts from kReadBody to kRename
// carry a {} slot for the failing step's error text.
inline constexpr std::string_view kInvalidToken = "invalid_token";
inline constexpr std::string_view kFileNotFound = "file_not_found";
inline constexpr std::string_view kUploadInProgress = "upload_in_progress";
inline constexpr std::string_view kStorageNotConfigured = "storage_not_configured";
// Each text names its step before the slot, so a disk error under kWrite shows which file
// operation failed.
inline constexpr std::string_view kReadBody = "read body: {}";
inline constexpr std::string_view kMkdir = "mkdir: {}";
inline constexpr std::string_view kOpen = "open: {}";
inline constexpr std::string_view kWrite = "write: {}";
inline constexpr std::string_view kFlush = "flush: {}";
inline constexpr std::string_view kRename = "rename: {}";
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";
inline constexpr std::string_view kUnknownClient = "unknown";

// Read-back routes.
inline constexpr std::string_view kPairRequired = "pair required";
// Plain phrases rather than codes. kOutOfRoot has a log counterpart, kLogOutOfRoot, with a {} slot
// for the refused request's detail.
inline constexpr std::string_view kUnknownAsset = "unknown assetId";
inline constexpr std::string_view kFileMissing = "file missing";
inline constexpr std::string_view kOutOfRoot = "out of storage root";
inline constexpr std::string_view kNoThumbnail = "no thumbnail";

// Legacy routes.
inline constexpr std::string_view kProtocolTooOld = "PROTOCOL_TOO_OLD";
// The message that goes with the kProtocolTooOld code.
inline constexpr std::string_view kProtocolTooOldMessage =
    "This PC runs protocol v2. Please update the Orvanto mobile app.";

// Log lines.
inline constexpr std::string_view kLogBgProbe = "[bgprobe] 手机后台唤醒探针连上了";
inline constexpr std::string_view kLogLegacy =
    "⚠️ 收到 v1 协议请求 — 手机端版本过旧, 需升级到支持 v2 的版本";
// Log lines fill their {} slots in order; here there are two values.
inline constexpr std::string_view kLogRegister = "📡 v2/register from {} ({})";
// Five slots: two values, then three that form a dotted version such as 2.1.0.
inline constexpr std::string_view kLogPeerOutdated =
    "⚠️ 手机端 {} 版本过旧 ({}), 建议双端都升级到 {}.{}.{}+";
// Three slots, in order: session, need, bytes.
inline constexpr std::string_view kLogPrepare = "📡 v2/prepare-upload session={} need={} bytes={}";
inline constexpr std::string_view kLogRebuildFailed = "pc_index rebuild failed: {}";
inline constexpr std::string_view kLogSessionDone = "📡 v2 session {} 完成 ({}/{})";
inline constexpr std::string_view kLogCancel = "📡 v2/cancel session={}";
inline constexpr std::string_view kLogOutOfRoot = "下载请求越界, 已拒绝: {}";
// The {} slot takes the reason the serve loop ended.
inline constexpr std::string_view kLogServeLoopExited = "HTTP serve loop exited: {}";
// The {} slot takes the connection cap that was reached.
inline constexpr std::string_view kLogTooManyConnections =
    "⚠️ 连接数已达上限 {}, 拒绝新连接";

}  // namespace orvanto::http_text
