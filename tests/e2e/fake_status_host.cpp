// A status-area host for the end-to-end tests: takes the watcher's name on the bus given as the first
// argument and reports, one JSON object a line on standard output, what happens there:
//   {"event":"ready"}                                   the watcher's name is owned
//   {"event":"registered","service":S}                  an item registered
//   {"event":"signal","member":M}                       an item sent NewIcon, NewToolTip, ...
//   {"event":"reply","method":M,"error":E}              a click was answered ("" = success)
//   {"event":"properties", ...}                         the last item's Title, ToolTip, Status, Id,
//                                                       ItemIsMenu, Menu, and per IconPixmap its width,
//                                                       height, byte count and middle pixel ("aarrggbb")
// Commands, one a line on standard input, act on the item that registered last:
//   activate X Y | context X Y | secondary X Y | properties | quit
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "support/fake_status_watcher.hpp"

namespace {

using quillmere::testing::FakeStatusWatcher;

// One GLib main loop drives everything on a single thread. on_stdin collects bytes in
// Host::pending, cuts them into lines and passes each non-empty one to run_command, which asks the
// watcher to act and prints the outcome from a callback. Registrations and item signals arrive
// through callbacks that main installs before the loop runs. All output goes through say, with
// outside text escaped by quoted. The Host lives in main's frame and is handed to the input source
// by address, so it must stay in place while the loop runs.
std::string quoted(const std::string& text) {
  GString* out = g_string_new("\"");
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      g_string_append_c(out, '\\');
      g_string_append_c(out, static_cast<char>(c));
    } else if (c < 0x20) {
      g_string_append_printf(out, "\\u%04x", c);
    } else {
      g_string_append_c(out, static_cast<char>(c));
    }
  }
  g_string_append_c(out, '"');
  std::string result(out->str);
  g_string_free(out, TRUE);
  return result;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Standard output into a pipe is block-buffered, so without the flush the reader could wait for
  // a line that has already been written.
  std::fflush(stdout);
}

// Expects a dictionary of names to variants. Values of a type or name not handled below are left
// out of the output.
std::string describe_properties(GVariant* all) {
  std::string out = R"({"event":"properties")";
  GVariantIter iter;
  g_variant_iter_init(&iter, all);
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary, but each value comes with its own reference, released
  // at the end of the turn.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string name(key);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      out += "," + quoted(name) + ":" + quoted(g_variant_get_string(value, nullptr));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      out += "," + quoted(name) + ":" + (g_variant_get_boolean(value) ? "true" : "false");
    } else if (name == "ToolTip") {
      const char* title = nullptr;
      // The title is the third member of the tuple and is borrowed from value, so it must be used
      // before value is released.
      g_variant_get_child(value, 2, "&s", &title);
      out += R"(,"ToolTip":)" + quoted(title);
    } else if (name == "IconPixmap") {
      out += R"(,"IconPixmap":[)";
      GVariantIter pixmaps;
      g_variant_iter_init(&pixmaps, value);
      gint32 w = 0, h = 0;
      GVariant* bytes = nullptr;
      bool first = true;
      while (g_variant_iter_next(&pixmaps, "(ii@ay)", &w, &h, &bytes)) {
        // The pixel in the middle, as ARGB: enough to tell the pictures apart.
        gsize n = 0;
        const auto* argb = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
        // Rows are w pixels of four bytes. A 4 by 4 picture gives (2 * 4 + 2) * 4 = 40, the start
        // of the pixel in row 2, column 2.
        const gsize middle = (static_cast<gsize>(h / 2) * static_cast<gsize>(w) + static_cast<gsize>(w / 2)) * 4;
        char pixel[16] = "";
        // The sizes come from the item, so the offset is checked against the real byte count; with
        // too little data the pixel stays "".
        if (middle + 4 <= n) g_snprintf(pixel, sizeof pixel, "%02x%02x%02x%02x", argb[middle], argb[middle + 1],
                                        argb[middle + 2], argb[middle + 3]);
        out += (first ? "" : ",") + std::string("[") + std::to_string(w) + "," + std::to_string(h) + "," +
               std::to_string(n) + "," + quoted(pixel) + "]";
        first = false;
        g_variant_unref(bytes);
      }
      out += "]";
    }
    g_variant_unref(value);
  }
  return out + "}";
}

struct Host {
  std::unique_ptr<FakeStatusWatcher> watcher;
  GMainLoop* loop = nullptr;
  // Input received so far that does not yet end in a newline.
  std::string pending;
};

void run_command(Host& host, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  // Handled before the check for items, so the program can be stopped when nothing has registered.
  if (word == "quit") {
    g_main_loop_quit(host.loop);
    return;
  }
  if (host.watcher->items().empty()) {
    say(R"({"event":"error","error":"no item has registered"})");
    return;
  }
  // A copy, so later registrations cannot change or move the item under this command.
  const auto item = host.watcher->items().back();
  if (word == "properties") {
    host.watcher->properties(item, [](quillmere::Result<GVariant*> all) {
      if (!all) {
        say(R"({"event":"error","error":)" + quoted(all.error()) + "}");
        return;
      }
      say(describe_properties(*all));
      // The callback owns the properties it is given and must release them after printing.
      g_variant_unref(*all);
    });
    return;
  }
  const std::string method = word == "activate" ? "Activate" : word == "context" ? "ContextMenu"
                             : word == "secondary" ? "SecondaryActivate" : "";
  int x = 0, y = 0;
  // Missing or non-numeric coordinates take the same path as an unknown word: "activate 5" is
  // reported as unknown command.
  if (method.empty() || !(in >> x >> y)) {
    say(R"({"event":"error","error":)" + quoted("unknown command: " + line) + "}");
    return;
  }
  // The method name is captured by value so that the callback does not depend on this call's
  // frame.
  host.watcher->click(item, method, x, y, [method](std::string error) {
    say(R"({"event":"reply","method":)" + quoted(method) + R"(,"error":)" + quoted(error) + "}");
  });
}

gboolean on_stdin(gint fd, GIOCondition condition, gpointer data) {
  auto& host = *static_cast<Host*>(data);
  char buffer[512];
  // A hang-up without readable data counts as end of input. When both are signalled, the data is
  // read first, so final commands are not lost.
  ssize_t n = (condition & G_IO_IN) ? ::read(fd, buffer, sizeof buffer) : 0;
  if (n <= 0) {
    g_main_loop_quit(host.loop);
    return G_SOURCE_REMOVE;
  }
  host.pending.append(buffer, static_cast<std::size_t>(n));
  std::size_t newline;
  // One read may hold several lines or part of one: "properties\nqu" runs the first and keeps "qu"
  // for the next read.
  while ((newline = host.pending.find('\n')) != std::string::npos) {
    std::string line = host.pending.substr(0, newline);
    host.pending.erase(0, newline + 1);
    if (!line.empty()) run_command(host, line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit codes tell the failures apart: 2 for wrong usage, 1 when the watcher cannot start.
  if (argc != 2) {
    std::fputs("usage: fake_status_host BUS-ADDRESS\n", stderr);
    return 2;
  }
  Host host;
  auto watcher = FakeStatusWatcher::start(argv[1]);
  if (!watcher) {
    std::fputs(("fake_status_host: " + watcher.error() + "\n").c_str(), stderr);
    return 1;
  }
  host.watcher = std::move(*watcher);
  host.watcher->on_registered = [](const FakeStatusWatcher::Item& item) {
    say(R"({"event":"registered","service":)" + quoted(item.service) + "}");
  };
  host.watcher->on_item_signal = [](const std::string&, const std::string& member) {
    say(R"({"event":"signal","member":)" + quoted(member) + "}");
  };
  host.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &host);
  // Printed once the callbacks and the input source are in place, so a caller may send commands as
  // soon as it sees this line.
  say(R"({"event":"ready"})");
  g_main_loop_run(host.loop);
  g_main_loop_unref(host.loop);
  return 0;
}
