// The upload sessions of the phone protocol, behind a plain mutex held only for map operations.
#pragma once

namespace orvanto {

class SessionRegistry {
 public:
  SessionRegistry() = default;
};

}  // namespace orvanto
