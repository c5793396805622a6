// Launch at login through an XDG autostart entry: "$XDG_CONFIG_HOME/autostart/<identifier>.desktop"
// (XDG_CONFIG_HOME when absolute, else ~/.config) whose Exec line starts the program with its launch
// arguments. An entry that exists counts as enabled unless it says "Hidden=true" (the XDG way to turn an
// entry off). The facility registers an AutoLaunch in the state registry and the front end's
// "plugin:autostart|enable", "|disable" and "|is_enabled" (each without arguments).
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::framework::autostart {

class AutoLaunch {
 public:
  // `executable` is the program to start; `args` follow it on the Exec line.
  AutoLaunch(std::string identifier, std::string app_name, std::filesystem::path executable,
             std::vector<std::string> args);

  // The entry is written through "<identifier>.desktop.tmp"; a kill part-way leaves that temporary,
  // which the next enable, disable or start removes.
  Status enable() const;
  Status disable() const;
  void remove_leftover_at_start() const;
  Result<bool> is_enabled() const;
  Result<std::filesystem::path> entry_path() const;
  // The entry's text.
  Result<std::string> entry_text() const;

 private:
  std::string identifier_;
  std::string app_name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  // Serialises enable, disable and the start's removal of the temporary. Taken alone: no other lock
  // is taken while it is held.
  mutable std::mutex mutex_;

  void remove_leftover() const;  // with mutex_ held
};

// One argument quoted for an Exec key (the desktop-entry rules, including the string escape of "\\" and
// the doubled "%"); an argument with a line break or another control character cannot be written.
Result<std::string> exec_argument(std::string_view arg);

// `args`: the launch arguments of the entry. The executable is this process's own (links resolved).
Facility facility(std::vector<std::string> args);

}  // namespace quillmere::framework::autostart
