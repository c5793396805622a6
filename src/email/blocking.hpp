// Runs one blocking e-mail body on the app's blocking pool and waits for it without holding the caller's
// lock. A task that fails instead of answering (an exception, a panic, dropped unrun) answers `prefix`
// and the runtime's description.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/panic.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace quillmere::email {

template <class T, class F>
Result<T> run_blocking(const framework::App& app, std::string_view prefix, F body) {
  using Shot = framework::OneShot<Result<T>>;
  auto [sender, receiver] = Shot::make();
  auto shared_sender = std::make_shared<typename Shot::Sender>(std::move(sender));
  auto task = std::make_shared<F>(std::move(body));
  std::string p(prefix);
  app.runtime().spawn_blocking([shared_sender, task, p] {
    try {
      shared_sender->send((*task)());
    } catch (const framework::Panic& e) {
      shared_sender->send(fail(p + e.message));
    } catch (const std::exception& e) {
      shared_sender->send(fail(p + e.what()));
    }
  });
  auto got = receiver.wait();
  if (!got) return fail(p + "task cancelled");
  return std::move(*got);
}

}  // namespace quillmere::email
