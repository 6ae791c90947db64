/*
 * Mints random keys bound to a window label and origin, and finds them again, with a generation
 * counter per window. next_generation opens a new document's keys and prunes all but the two
 * newest generations. rebind_next reshapes the newest generation for a new set of origins without
 * advancing the counter. find matches a key in constant time, and forget_window drops a window's
 * keys and counter.
 */
#include "framework/invoke_keys.hpp"

#include <algorithm>

#include <sodium.h>

namespace orrery::framework {

std::string make_invoke_key() {
  unsigned char bytes[32];
  // 32 random bytes become 64 hex digits, plus the terminator that sodium_bin2hex writes into the
  // last byte.
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::vector<InvokeKeys::Minted> InvokeKeys::next_generation(
    const std::string& label, const std::vector<std::string>& origins) {
  // The first call for a label yields generation 1, since operator[] starts a new counter at zero.
  const auto generation = ++m_generations[label];
  std::erase_if(m_entries, [&](const Entry& entry) {
    // Keeps this generation and the one before: at generation 5, entries of 4 stay and those of 3
    // or lower go.
    return entry.bound.label == label && entry.generation + 1 < generation;
  });
  std::vector<Minted> minted;
  for (const auto& origin : origins) {
    auto key = make_invoke_key();
    m_entries.push_back(Entry{BoundKey{label, origin}, key, generation});
    minted.push_back(Minted{origin, std::move(key)});
  }
  return minted;
}

std::vector<InvokeKeys::Minted> InvokeKeys::rebind_next(const std::string& label,
                                                        const std::vector<std::string>& origins,
                                                        bool keep_shown) {
  // The counter is not advanced: the keys being reshaped are those of the newest generation.
  const auto generation = m_generations[label];
  const auto next = [&](const Entry& entry) {
    return entry.bound.label == label && entry.generation == generation;
  };
  const auto left_out = [&](const Entry& entry) {
    return std::find(origins.begin(), origins.end(), entry.bound.origin) == origins.end();
  };
  std::erase_if(m_entries, [&](const Entry& entry) {
    // Entries of left-out origins go when they belong to the next document, or from any generation
    // when keep_shown is false.
    return entry.bound.label == label && left_out(entry) && (next(entry) || !keep_shown);
  });
  for (auto& entry : m_entries) {
    if (entry.bound.label == label && !next(entry) && left_out(entry)) {
      // Older entries of left-out origins survive the erase only with keep_shown, and are kept but
      // marked.
      entry.bound.outlived_move = true;
    }
  }
  std::vector<Minted> minted;
  for (const auto& origin : origins) {
    const auto kept = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
      return next(entry) && entry.bound.origin == origin;
    });
    if (kept != m_entries.end()) {
      // A kept origin reuses its key, so a rebind with unchanged origins returns the same keys.
      minted.push_back(Minted{origin, kept->key});
      continue;
    }
    auto key = make_invoke_key();
    m_entries.push_back(Entry{BoundKey{label, origin}, key, generation});
    minted.push_back(Minted{origin, std::move(key)});
  }
  return minted;
}

std::optional<BoundKey> InvokeKeys::find(std::string_view key) const {
  std::optional<BoundKey> found;
  for (const auto& entry : m_entries) {
    // Lengths are checked first because sodium_memcmp compares equal sizes; the scan does not stop
    // at a match, and the last match wins.
    if (entry.key.size() == key.size() &&
        sodium_memcmp(entry.key.data(), key.data(), key.size()) == 0) {
      found = entry.bound;
    }
  }
  return found;
}

void InvokeKeys::forget_window(std::string_view label) {
  std::erase_if(m_entries, [&](const Entry& entry) { return entry.bound.label == label; });
  if (const auto it = m_generations.find(label); it != m_generations.end()) {
    m_generations.erase(it);
  }
}

}  // namespace orrery::framework
