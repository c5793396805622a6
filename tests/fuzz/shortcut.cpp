// The two shortcut grammars: the facility's text form reads its own canonical text back to the same
// combination, the shell's grammar reads its canonical form back the same, and where both accept a text
// they agree on the modifiers.
#include <string>

#include "framework/global_shortcuts.hpp"
#include "fuzz_check.hpp"
#include "shell/shortcuts.hpp"

using namespace quillmere;
namespace gs = framework::global_shortcuts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  auto keys = gs::parse(input);
  if (keys) {
    auto again = gs::parse(keys->text());
    FUZZ_CHECK(again && *again == *keys && again->keysym == keys->keysym);
    FUZZ_CHECK(gs::shortcut_id(*again) == gs::shortcut_id(*keys));
  }
  auto shell = framework::global_shortcuts::parse_shortcut(input);
  if (shell) {
    std::string canonical;
    if (shell->ctrl) canonical += "Ctrl+";
    if (shell->alt) canonical += "Alt+";
    if (shell->shift) canonical += "Shift+";
    if (shell->meta) canonical += "Meta+";
    canonical += shell->key_name;
    auto again = framework::global_shortcuts::parse_shortcut(canonical);
    FUZZ_CHECK(again && *again == *shell);
  }
  if (keys && shell)
    FUZZ_CHECK(keys->ctrl == shell->ctrl && keys->alt == shell->alt && keys->shift == shell->shift &&
               keys->super == shell->meta);
  return 0;
}
