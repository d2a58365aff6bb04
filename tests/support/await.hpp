#pragma once

#include <future>
#include <memory>
#include <utility>

namespace pricing::testing {

// Calls start(callback) and waits for the value the callback receives (on any thread), for APIs
// that answer through a callback.
template <class T, class Start>
T awaitResult(Start&& start) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  std::forward<Start>(start)([promise](T value) { promise->set_value(std::move(value)); });
  return future.get();
}

}  // namespace pricing::testing
