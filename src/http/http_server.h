// The phone's HTTP API server: start, graceful stop, status.
#pragma once

#include <cstdint>
#include <memory>

#include "core/app_error.h"
#include "core/app_state.h"
#include "core/runtime.h"

namespace orvanto {

inline Task<Result<void, AppError>> http_server_start(std::shared_ptr<HttpServerControl>,
                                                      std::uint16_t) {
  co_return Result<void, AppError>{};
}

}  // namespace orvanto
