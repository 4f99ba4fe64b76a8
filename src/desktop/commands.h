// The command handler: every command a page can invoke, by name, in one declarative table.
// The handler knows no transport: the desktop shell and the test harness build the calls and
// deliver the replies.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "desktop/command_args.h"

namespace orvanto {

// Runs before invoke_dispatch returns, on the caller's thread.
using SyncCommandBody = CommandReply (*)(App& app, const CommandArgs& args);
// Runs as a task of its own on the application runtime.
using TaskCommandBody = Task<CommandReply> (*)(App& app, CommandArgs args);

struct CommandSpec {
  std::string_view name;
  std::vector<ArgRule> args;  // taken in this order; the first refusal is the reply
  SyncCommandBody sync_body = nullptr;  // exactly one of the two bodies is set
  TaskCommandBody task_body = nullptr;
};

// All the program's commands.
std::span<const CommandSpec> command_table();

// The command of this exact name (case-sensitive, untrimmed), or nullptr.
const CommandSpec* find_command(std::string_view name);

// Returns false (without replying) when the name is not a command of the program; otherwise the
// invocation gets exactly one reply, before the return (sync commands) or from a task.
bool invoke_dispatch(App& app, CommandInvocation invocation);

// What a shell replies when invoke_dispatch did not know the name.
std::string command_not_found_text(std::string_view name);

}  // namespace orvanto
