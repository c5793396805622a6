// A status-area watcher and host of our own on a D-Bus bus: owns org.kde.StatusNotifierWatcher,
// records every item that registers, reads an item's properties and clicks it as a host does. Its
// calls and callbacks run in the thread-default main context of the thread that started it, which the
// caller iterates.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quillmere::testing {

class FakeStatusWatcher {
 public:
  struct Item {
    std::string service;  // the bus name (or the sender, when the item gave an object path)
    std::string path;
  };

  // Connects to the bus at `address` and takes the watcher's name.
  static Result<std::unique_ptr<FakeStatusWatcher>> start(const std::string& address);
  ~FakeStatusWatcher();
  FakeStatusWatcher(const FakeStatusWatcher&) = delete;
  FakeStatusWatcher& operator=(const FakeStatusWatcher&) = delete;

  const std::vector<Item>& items() const { return items_; }
  // Every item's signals by member name ("NewIcon", "NewToolTip"), with the sender.
  std::function<void(const std::string& sender, const std::string& member)> on_item_signal;
  std::function<void(const Item&)> on_registered;

  // Calls Activate, ContextMenu or SecondaryActivate; `done` gets "" on success or the error text.
  void click(const Item& item, const std::string& method, int x, int y, std::function<void(std::string)> done);
  // All properties of the item's interface (a{sv}, owned by the callee), or the error text.
  void properties(const Item& item, std::function<void(Result<GVariant*>)> done);

  // The unique bus name of the watcher's connection.
  std::string unique_name() const;

 private:
  FakeStatusWatcher() = default;
  static void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer self);

  GDBusConnection* bus_ = nullptr;
  guint object_id_ = 0;
  guint signal_id_ = 0;
  std::vector<Item> items_;
};

}  // namespace quillmere::testing
