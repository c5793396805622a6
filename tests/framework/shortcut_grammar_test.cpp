// The shell's shortcut grammar, and the global-shortcut facility's own text form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework/global_shortcuts.hpp"
#include "shell/shortcuts.hpp"
#include "util/white_space.hpp"

namespace quillmere {
namespace {

using framework::global_shortcuts::ParsedShortcut;

// Runs tables of text through two shortcut parsers and a white space trimmer. The first table
// compares the modifier flags and upper-cased key from parse_shortcut, or the absence of a result.
// The second compares the canonical text and keysym from parse, or the start of its error. The
// parsers disagree on some input: "Ctrl++K" and "Ctrl+Whatever" pass the first and are refused by
// the second, while a bare key such as "F13" passes the second but a bare "A" fails the first. A
// case therefore can't move between the tables without a new expectation.
struct GrammarCase {
  std::string text;
  std::optional<ParsedShortcut> expected;
};

// The four flags are positional and share one type, so a swapped pair still compiles: Ctrl+Shift+T
// is ("T", true, false, true, false).
ParsedShortcut keys(std::string key, bool ctrl, bool alt, bool shift, bool meta) {
  return ParsedShortcut{std::move(key), ctrl, alt, shift, meta};
}

TEST(ShortcutGrammar, ExamplesAndNonExamples) {
  // Order and empty segments don't matter here: "T+Ctrl" equals "Ctrl+T", and the gap in "Ctrl++K"
  // is dropped. "CmdOrCtrl" sets ctrl, while plain "CMD" sets meta.
  const GrammarCase cases[] = {
      {"Ctrl+Shift+T", keys("T", true, false, true, false)},
      {" alt + space ", keys("SPACE", false, true, false, false)},
      {"Ctrl++K", keys("K", true, false, false, false)},
      {"T+Ctrl", keys("T", true, false, false, false)},
      {"ctrl+t", keys("T", true, false, false, false)},
      {"Control+f5", keys("F5", true, false, false, false)},
      {"CmdOrCtrl+Option+x", keys("X", true, true, false, false)},
      {"Super+1", keys("1", false, false, false, true)},
      {"meta+a", keys("A", false, false, false, true)},
      {"CMD+a", keys("A", false, false, false, true)},
      {"command+a", keys("A", false, false, false, true)},
      {"Win+E", keys("E", false, false, false, true)},
      {"Ctrl+Ctrl+Alt+q", keys("Q", true, true, false, false)},  // a repeated modifier changes nothing
      {"\u3000Ctrl\u00a0+\u2003K\u2028", keys("K", true, false, false, false)},  // Unicode white space trimmed
      {"Ctrl+i", keys("I", true, false, false, false)},
      {"Ctrl+\u00df", keys("SS", true, false, false, false)},  // full Unicode upper case
      {"Ctrl+Whatever", keys("WHATEVER", true, false, false, false)},  // the key name is not checked
      {"Shift+A", std::nullopt},                                // shift alone does not qualify
      {"Ctrl+Shift", std::nullopt},                             // no key
      {"Ctrl+A+B", std::nullopt},                               // two keys
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"A", std::nullopt},
      {"Shift+Ctrl +", std::nullopt},
      {"Hyper+A", std::nullopt},  // "hyper" is a second key, not a modifier
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = framework::global_shortcuts::parse_shortcut(c.text);
    // Must stay an ASSERT: it ensures that the expectation holds a value whenever the parsed one
    // is dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

TEST(ShortcutGrammar, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(util::trim_white_space("\u2003 Ctrl+K\t\u3000"), "Ctrl+K");
  EXPECT_EQ(util::trim_white_space("\u200bK"), "\u200bK");  // zero width space is no white space
  EXPECT_EQ(util::trim_white_space(" \u00a0 "), "");
}

struct FacilityCase {
  std::string text;
  std::string canonical;  // empty: refused
  // The keysym has its own spelling, apart from the canonical text: "Quote" pairs with
  // "apostrophe", "Numpad7" with "KP_7", and letters are lower case.
  std::string keysym;
};

TEST(GlobalShortcutText, ParsesNamesInAnyCaseAndRefusesTheRest) {
  // Aliases collapse to one name and modifiers come out in a fixed order, so "shift + ctrl + t"
  // gives "Ctrl+Shift+T". Function keys are bounded on both sides: F24 is accepted, F0 and F25 are
  // not.
  const FacilityCase cases[] = {
      {"Ctrl+Shift+T", "Ctrl+Shift+T", "t"},
      {"shift + ctrl + t", "Ctrl+Shift+T", "t"},
      {"CommandOrControl+Alt+KeyQ", "Ctrl+Alt+Q", "q"},
      {"Super+Digit3", "Super+3", "3"},
      {"Meta+F12", "Super+F12", "F12"},
      {"Alt+F24", "Alt+F24", "F24"},
      {"ctrl+space", "Ctrl+Space", "space"},
      {"Ctrl+Return", "Ctrl+Enter", "Return"},
      {"Ctrl+Esc", "Ctrl+Escape", "Escape"},
      {"Alt+ArrowUp", "Alt+Up", "Up"},
      {"Ctrl+PageDown", "Ctrl+PageDown", "Page_Down"},
      {"Ctrl+Numpad7", "Ctrl+Numpad7", "KP_7"},
      {"Ctrl+Quote", "Ctrl+Quote", "apostrophe"},
      {"F13", "F13", "F13"},  // the facility takes a key without modifiers
      {"", "", ""},
      {"Ctrl+", "", ""},
      {"Ctrl++K", "", ""},
      {"Ctrl+Shift", "", ""},
      {"Ctrl+A+B", "", ""},
      {"Ctrl+F0", "", ""},
      {"Ctrl+F25", "", ""},
      {"Ctrl+Whatever", "", ""},
      {"Ctrl+Ä", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = framework::global_shortcuts::parse(c.text);
    if (c.canonical.empty()) {
      ASSERT_FALSE(parsed);
      // Only the prefix is compared, with the input quoted exactly as given; the reason after the
      // colon can change without breaking this test.
      EXPECT_TRUE(parsed.error().starts_with("unrecognised shortcut \"" + c.text + "\": ")) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->text(), c.canonical);
    EXPECT_EQ(parsed->keysym, c.keysym);
  }
}

TEST(GlobalShortcutText, TheSameCombinationHasOneIdentity) {
  auto a = framework::global_shortcuts::parse("Ctrl+Shift+T");
  auto b = framework::global_shortcuts::parse("shift+control+t");
  auto c = framework::global_shortcuts::parse("Ctrl+T");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  // The identifier must depend on the combination and not on how it was typed, so modifier order,
  // letter case and the "control" alias leave it the same.
  EXPECT_EQ(framework::global_shortcuts::shortcut_id(*a), framework::global_shortcuts::shortcut_id(*b));
  EXPECT_NE(framework::global_shortcuts::shortcut_id(*a), framework::global_shortcuts::shortcut_id(*c));
}

}  // namespace
}  // namespace quillmere
