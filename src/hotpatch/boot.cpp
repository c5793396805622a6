#include "hotpatch/boot.hpp"

#include "hotpatch/protocol.hpp"

namespace quillmere::hotpatch {

// No patch can be installed yet, so every run shows the built-in front end.
void boot_decision(framework::App& app) { app.manage(std::make_shared<BootState>()); }

}  // namespace quillmere::hotpatch
