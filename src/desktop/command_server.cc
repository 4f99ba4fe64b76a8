#include "desktop/command_server.h"

#include "http/http_server.h"

namespace orvanto {

Task<CommandReply> get_server_status_command(App&, CommandArgs args) {
  AppState& state = args.state();
  Json info = Json::object();
  {
    auto guard = co_await state.config->read();
    // The running flag of the server; the port and name are the configured ones.
    info["running"] = read_server_status(state.server_control).running;
    info["port"] = guard->server_port;
    info["deviceName"] = guard->device_name;
  }
  co_return CommandReply::success(std::move(info));
}

Task<CommandReply> start_server_command(App&, CommandArgs args) {
  // The port is not written to the configuration: the next start uses serverPort again.
  auto started = co_await http_server_start(args.state().server_control, args.port("port"));
  if (!started) co_return CommandReply::failure(fmt_app_error(started.error()));
  co_return CommandReply::success(nullptr);
}

Task<CommandReply> stop_server_command(App&, CommandArgs args) {
  // Returns at once; the server drains its open requests on its own.
  http_server_stop(args.state().server_control);
  co_return CommandReply::success(nullptr);
}

}  // namespace orvanto
