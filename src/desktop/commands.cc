#include "desktop/commands.h"

namespace orvanto {

bool invoke_dispatch(App&, CommandInvocation) { return false; }

}  // namespace orvanto
