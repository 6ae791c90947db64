#pragma once

// Private to the framework: the keys pages call the shell with, each bound to the window and
// the origin it was minted for.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::framework {

struct BoundKey {
  std::string label;
  std::string origin;
  // Minted for a document the window still shows after its origin's port moved away: it holds
  // until that document goes, though the origin holds no grant any more.
  bool outlived_move = false;
};

class InvokeKeys {
 public:
  struct Minted {
    std::string origin;
    std::string key;
  };

  // Mints one key per origin for the next document of window `label`. Only the newest two
  // generations of a window work: the document shown now holds the one before this, and any
  // older document is gone.
  std::vector<Minted> next_generation(const std::string& label,
                                      const std::vector<std::string>& origins);

  // The keys of the window's next document, for `origins` instead: a key whose origin stays
  // is kept, the others are dropped and new origins get new keys. The document shown now keeps
  // the keys it holds, those of origins left out marked as having outlived the move, when
  // `keep_shown`; otherwise those are dropped at once.
  std::vector<Minted> rebind_next(const std::string& label, const std::vector<std::string>& origins,
                                  bool keep_shown);

  // The window and origin `key` was minted for, while it works; compared in constant time.
  std::optional<BoundKey> find(std::string_view key) const;

  void forget_window(std::string_view label);

 private:
  struct Entry {
    BoundKey bound;
    std::string key;
    std::uint64_t generation = 0;
  };
  std::vector<Entry> m_entries;
  std::map<std::string, std::uint64_t, std::less<>> m_generations;
};

// A fresh random key: 64 hexadecimal digits.
std::string make_invoke_key();

}  // namespace orrery::framework
