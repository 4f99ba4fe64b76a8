// The program's own error value outside the HTTP handlers; its message is what users and logs see.
#pragma once

#include <string>
#include <system_error>

namespace orvanto {

class AppError {
 public:
  enum class Kind {
    ConfigDirUnavailable,
    Io,
    ConfigParse,
    ConfigSerialize,
    InvalidConfig,
    StorageNotConfigured,
    StoragePathMissing,
    DialogClosed,
    AutoStart,
    FileManager,
    DiscoveryEncode,
    HttpBind,
    Unauthorized,
  };

  static AppError config_dir_unavailable() { return {Kind::ConfigDirUnavailable, ""}; }
  static AppError io(const std::error_code& error);
  static AppError io(std::string system_message) { return {Kind::Io, std::move(system_message)}; }
  static AppError config_parse(std::string reader_message) {
    return {Kind::ConfigParse, std::move(reader_message)};
  }
  static AppError config_serialize(std::string m) { return {Kind::ConfigSerialize, std::move(m)}; }
  static AppError invalid_config(std::string m) { return {Kind::InvalidConfig, std::move(m)}; }
  static AppError storage_not_configured() { return {Kind::StorageNotConfigured, ""}; }
  static AppError storage_path_missing(std::string path) {
    return {Kind::StoragePathMissing, std::move(path)};
  }
  static AppError dialog_closed() { return {Kind::DialogClosed, ""}; }
  static AppError auto_start(std::string m) { return {Kind::AutoStart, std::move(m)}; }
  static AppError file_manager(std::string m) { return {Kind::FileManager, std::move(m)}; }
  static AppError discovery_encode(std::string m) { return {Kind::DiscoveryEncode, std::move(m)}; }
  static AppError http_bind(std::string m) { return {Kind::HttpBind, std::move(m)}; }
  static AppError unauthorized() { return {Kind::Unauthorized, ""}; }

  AppError() = default;
  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

 private:
  AppError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_ = Kind::Io;
  std::string payload_;
};

// The message of the error with its payload in the placeholder: the only way an AppError is shown.
std::string fmt_app_error(const AppError& error);

// The system's text for an I/O error, as the I/O facility renders it ("No such file or
// directory (os error 2)").
std::string io_error_text(const std::error_code& error);

}  // namespace orvanto
