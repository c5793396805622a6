// "cid:" mentions of many Content-IDs in one pass: a keyword automaton over "cid:" + every id.
#include "email/cid_mentions.hpp"

#include <cstdint>

namespace quillmere::email {

namespace {

constexpr std::string_view kPrefix = "cid:";

struct Node {
  std::int32_t first_child = -1;
  std::int32_t next_sibling = -1;
  std::int32_t fail = 0;   // longest proper suffix of this node's text that is also in the trie
  std::int32_t out = -1;   // nearest node on the fail chain that ends an id
  std::int32_t id = -1;    // index into the ids when an id ends here
  unsigned char byte = 0;
  bool reported = false;
};

class Automaton {
 public:
  std::int32_t child(std::int32_t node, unsigned char c) const {
    for (std::int32_t k = nodes_[node].first_child; k >= 0; k = nodes_[k].next_sibling)
      if (nodes_[k].byte == c) return k;
    return -1;
  }

  std::int32_t insert(std::int32_t from, std::string_view text) {
    std::int32_t node = from;
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      std::int32_t next = child(node, c);
      if (next < 0) {
        next = static_cast<std::int32_t>(nodes_.size());
        Node n;
        n.byte = c;
        n.next_sibling = nodes_[node].first_child;
        nodes_.push_back(n);
        nodes_[node].first_child = next;
      }
      node = next;
    }
    return node;
  }

  // Fail and output links, breadth first (a node's fail target is shallower, so it is done before it).
  void link() {
    std::vector<std::int32_t> queue;
    for (std::int32_t k = nodes_[0].first_child; k >= 0; k = nodes_[k].next_sibling) queue.push_back(k);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::int32_t u = queue[head];
      for (std::int32_t v = nodes_[u].first_child; v >= 0; v = nodes_[v].next_sibling) {
        std::int32_t f = nodes_[u].fail;
        std::int32_t w = child(f, nodes_[v].byte);
        while (w < 0 && f != 0) {
          f = nodes_[f].fail;
          w = child(f, nodes_[v].byte);
        }
        nodes_[v].fail = w >= 0 ? w : 0;
        const Node& target = nodes_[nodes_[v].fail];
        nodes_[v].out = target.id >= 0 ? nodes_[v].fail : target.out;
        queue.push_back(v);
      }
    }
  }

  std::int32_t step(std::int32_t state, unsigned char c) const {
    for (;;) {
      if (std::int32_t next = child(state, c); next >= 0) return next;
      if (state == 0) return 0;
      state = nodes_[state].fail;
    }
  }

  // Every id that ends at `state`, each reported once: a reported node's own chain was reported with it.
  template <class F>
  void report(std::int32_t state, F&& found) {
    std::int32_t t = nodes_[state].id >= 0 ? state : nodes_[state].out;
    while (t >= 0 && !nodes_[t].reported) {
      nodes_[t].reported = true;
      found(nodes_[t].id);
      t = nodes_[t].out;
    }
  }

  std::vector<Node> nodes_ = std::vector<Node>(1);
};

}  // namespace

CidMentions::CidMentions(std::string_view html, const std::vector<std::string>& ids) {
  Automaton a;
  const std::int32_t after_prefix = a.insert(0, kPrefix);
  std::vector<std::string_view> by_index;
  for (const auto& id : ids) {
    if (kPrefix.size() + id.size() > html.size()) continue;  // never mentioned; bounds the trie by the HTML
    const std::int32_t end = a.insert(after_prefix, id);
    if (a.nodes_[end].id < 0) {
      a.nodes_[end].id = static_cast<std::int32_t>(by_index.size());
      by_index.push_back(id);
    }
  }
  if (by_index.empty()) return;
  a.link();
  auto found = [&](std::int32_t index) { found_.emplace(by_index[static_cast<std::size_t>(index)]); };
  std::int32_t state = 0;
  for (std::size_t i = 0; i < html.size();) {
    if (state == 0) {
      // Every id starts with the prefix: from the root the next match can only begin at its next place.
      const std::size_t at = html.find(kPrefix, i);
      if (at == std::string_view::npos) break;
      state = after_prefix;
      i = at + kPrefix.size();
    } else {
      state = a.step(state, static_cast<unsigned char>(html[i++]));
    }
    a.report(state, found);
  }
}

}  // namespace quillmere::email
