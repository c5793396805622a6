// The e-mail side's answer for a task on the blocking pool that ended without answering (an exception,
// a panic, dropped unrun): `prefix` and the runtime's description.
#pragma once

#include <string>

#include "dispatch/invoke.hpp"

namespace quillmere::email {

inline dispatch::FailureText failure_text(std::string prefix) {
  return [prefix = std::move(prefix)](const dispatch::TaskFailure& failure) {
    return prefix + (failure.kind == dispatch::TaskFailure::Kind::Cancelled ? std::string("task cancelled") : failure.message);
  };
}

}  // namespace quillmere::email
