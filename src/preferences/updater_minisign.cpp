/*
 * Parses minisign public-key and signature files and checks a file against them. decode_base64
 * turns the base64 lines into fixed binary layouts: a 42-byte key ("Ed", 8-byte key id, 32-byte
 * key) and a 74-byte signature line (2-byte algorithm tag, 8-byte key id, 64-byte signature).
 * verify_file then checks three things in order: the key ids match, the file matches its
 * signature, and the global signature covers the trusted comment. libsodium is started once, on
 * first use, before any of its calls.
 */
#include "preferences/updater_minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/core.h>

#include "platform/read_file.hpp"
#include "preferences/updater_ed25519.hpp"

namespace orrery::preferences::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Splits on '\n' and drops a trailing '\r' from each line. A final newline adds no empty line, but
// blank lines in the middle are kept, so line positions match the file.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The function-local static runs sodium_init once, and its result is reused by later calls on any
// thread.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) {
    return fail("signature: libsodium could not start");
  }
  // Every 4 base64 characters give at most 3 bytes, and the 3 spare bytes cover a partial final
  // group. The real length comes back in `length`.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Newlines inside the text are skipped. The decode must also use up the whole text, so trailing
  // junk after valid base64 is refused instead of ignored.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid base64");
  }
  out.resize(length);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  std::string_view key_line;
  for (const auto line : lines) {
    // Takes the first non-empty line that is not the untrusted comment. If there is no such line,
    // key_line stays empty, decodes to nothing, and fails the size check below.
    if (!line.empty() && !line.starts_with(untrusted_prefix)) {
      key_line = line;
      break;
    }
  }
  auto raw = decode_base64(key_line);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return fail("public key: not a minisign Ed25519 public key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64) {
  auto file = decode_base64(base64);
  if (!file) {
    return fail("public key: " + file.error());
  }
  return parse_public_key(*file);
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // Any lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix)) {
    return fail("signature: not a minisign signature file");
  }
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 74) {
    return fail("signature: malformed signature line");
  }
  Signature signature;
  // "ED" means the 64 signature bytes sign the file's BLAKE2b-512 digest, and "Ed" means they sign
  // the raw bytes.
  if (raw->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return fail("signature: unsupported algorithm");
  }
  std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
  std::memcpy(signature.signature.data(), raw->data() + 10, 64);
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) {
    return fail("signature: malformed global signature");
  }
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& file) {
  if (!sodium_ready()) {
    return fail("signature: libsodium could not start");
  }
  // Comparing key ids first gives a clear message for a signature made with another key, before
  // the file is read at all.
  if (key.key_id != signature.key_id) {
    return fail("signature: made with a different key");
  }
  if (const auto problem = platform::regular_file_problem(file, platform::package_file_cap)) {
    return fail(fmt::format("signature: cannot read {}: {}", file.string(), *problem));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return fail("signature: cannot read " + file.string());
  }
  // Read in pieces either way: a prehashed signature covers the file's digest, a legacy one the
  // bytes themselves, whose check is fed as they come.
  crypto_generichash_state digest;
  crypto_generichash_init(&digest, nullptr, 0, crypto_generichash_BYTES_MAX);
  StreamingVerifier legacy(signature.signature, key.key);
  std::vector<char> buffer(1 << 16);
  // read() fails on the last, short piece, but gcount() still counts its bytes, so the second
  // condition lets that tail through. The loop ends on the first read that brings nothing.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (signature.prehashed) {
      crypto_generichash_update(&digest, reinterpret_cast<const unsigned char*>(piece.data()),
                                piece.size());
    } else {
      legacy.update(piece);
    }
  }
  // Hitting end of file sets eof and fail but not bad, so only a real read error is refused here.
  if (in.bad()) {
    return fail("signature: cannot read " + file.string());
  }
  bool matches = false;
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> message{};
    crypto_generichash_final(&digest, message.data(), message.size());
    matches = crypto_sign_verify_detached(signature.signature.data(), message.data(),
                                          message.size(), key.key.data()) == 0;
  } else {
    matches = legacy.verify();
  }
  if (!matches) {
    return fail("signature: the package does not match its signature");
  }
  // The global signature covers the 64 file-signature bytes followed by the trusted comment. This
  // ties the comment, and the version it names, to this particular file signature.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail("signature: the trusted comment does not match its signature");
  }
  return {};
}

}  // namespace orrery::preferences::minisign
