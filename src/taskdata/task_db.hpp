// The front end's task-database pool found through the one key, and the stored current user: the two
// steps every feature begins with, each caller keeping its own not-ready text and its own default user.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::db {
class Pool;
}

namespace quillmere::taskdata {

// The key (its error as it is), then the pool under it; `not_ready` when there is none. `look_again`,
// when given, is asked after each lookup that found nothing (it may wait first): true looks once more.
Result<std::shared_ptr<db::Pool>> task_pool(const framework::App& app, std::string_view not_ready,
                                            const std::function<bool()>& look_again = {});

// The app_state row current_user_id as stored: nothing without the row, else its value (nothing for
// NULL). The error is the query's, or the value's when it is not text or not UTF-8.
Result<std::optional<std::optional<std::string>>> stored_current_user_id(db::Pool& pool);

}  // namespace quillmere::taskdata
