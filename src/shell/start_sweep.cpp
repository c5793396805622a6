// The start-up sweep of temporaries; each module names its own.
#include "shell/start_sweep.hpp"

#include "email/cache.hpp"
#include "hotpatch/state.hpp"
#include "island/clipboard_files.hpp"
#include "taskdata/leftovers.hpp"

namespace quillmere::shell {

void sweep_temporaries_at_start(const framework::App& app) {
  taskdata::remove_leftovers_at_start(app);
  hotpatch::remove_install_leftovers(app);
  island::clipboard::remove_picture_temporaries(app);
  if (auto data = app.data_dir()) email::remove_cache_temporaries(*data);
}

}  // namespace quillmere::shell
