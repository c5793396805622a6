#include <fmt/format.h>

#include "taskdata/network.hpp"
#include "framework/updater.hpp"

namespace quillmere::taskdata {

nlohmann::ordered_json to_json(const UpdateCheckResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["has_update"] = r.has_update;
  out["version"] = r.version;
  out["current_version"] = r.current_version;
  out["url"] = r.url ? nlohmann::json(*r.url) : nlohmann::json();
  out["notes"] = r.notes ? nlohmann::json(*r.notes) : nlohmann::json();
  return out;
}

Result<UpdateCheckResult> check_update(const framework::App& app) {
  auto updater = framework::updater::Updater::build(app);
  if (!updater) return fail(updater.error());
  auto update = updater->check();
  if (!update) return fail(fmt::format("检查更新失败：{}", update.error()));
  UpdateCheckResult out;
  if (!*update) {
    out.version = updater->config().current_version;
    out.current_version = updater->config().current_version;
    return out;
  }
  out.has_update = true;
  out.version = (*update)->version;
  out.current_version = (*update)->current_version;
  out.url = (*update)->download_url;
  out.notes = (*update)->notes;
  return out;
}

}  // namespace quillmere::taskdata
