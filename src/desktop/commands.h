// The command handler: every command a page can invoke, by name.
#pragma once

#include "core/app_state.h"
#include "core/shell.h"

namespace orvanto {

// Returns false (without replying) when the name is not a command of the program.
bool invoke_dispatch(App& app, CommandInvocation invocation);

}  // namespace orvanto
