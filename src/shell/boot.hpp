// The boot task: waits until the front end's migrations are settled, then starts the services that
// read the database, in a fixed order, each with its own connection key.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace quillmere::shell {

// A service started with the database connection key; its tag prefixes its log lines.
struct KeyedService {
  std::string_view tag;
  std::function<void(framework::App, std::string key)> entry;
};

// The keyed services in start order.
std::vector<KeyedService> keyed_services();

void boot_task(framework::App app, std::vector<KeyedService> services = keyed_services());

}  // namespace quillmere::shell
