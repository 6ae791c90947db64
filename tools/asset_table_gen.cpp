// Build-time generator of the asset table: compresses every file of the front end's build output
// with Brotli and writes a C++ source that holds the table, sorted by URL path, together with
// the SHA-256 digests of the script files.
//
//   asset_table_gen <front-end output folder> <generated .cpp>

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int brotli_quality = 11;
constexpr int brotli_window_bits = 22;

struct Entry {
  std::string key;
  std::string plain;
  std::string compressed;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The streaming encoder with fixed parameters, so every stream declares the same window even
// for small files (the one-shot helper may shrink it).
std::string compress(const std::string& plain) {
  const std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!encoder || !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, brotli_quality) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, brotli_window_bits) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<std::uint32_t>(plain.size()))) {
    throw std::runtime_error("cannot set up the Brotli encoder");
  }
  std::string out;
  std::size_t available_in = plain.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
  std::uint8_t buffer[1 << 16];
  while (true) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in,
                                     &next_in, &available_out, &next_out, nullptr)) {
      throw std::runtime_error("Brotli compression failed");
    }
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (BrotliEncoderIsFinished(encoder.get())) {
      return out;
    }
  }
}

std::string script_digest(const std::string& plain) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

bool is_script(const std::string& key) {
  return key.ends_with(".js") || key.ends_with(".mjs");
}

// Keys go into the source as string literals; only the characters a URL path may carry
// unescaped are accepted, which also keeps the literal free of quotes and backslashes.
void check_key(const std::string& key) {
  for (const char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/._-~@+").find(c) != std::string_view::npos;
    if (!plain) {
      throw std::runtime_error("unsupported character in asset path " + key);
    }
  }
}

std::vector<Entry> collect(const fs::path& root) {
  if (!fs::is_directory(root)) {
    throw std::runtime_error("front-end output folder not found: " + root.string());
  }
  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) {
      continue;
    }
    Entry entry;
    entry.key = "/" + fs::relative(item.path(), root).generic_string();
    check_key(entry.key);
    entry.plain = read_all(item.path());
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  const bool has_index = std::any_of(entries.begin(), entries.end(),
                                     [](const Entry& e) { return e.key == "/index.html"; });
  if (!has_index) {
    // Every unknown path is answered with the main page, so it must exist.
    throw std::runtime_error("the front-end output has no index.html");
  }
  for (auto& entry : entries) {
    entry.compressed = compress(entry.plain);
  }
  return entries;
}

std::string render(const std::vector<Entry>& entries) {
  std::vector<std::string> digests;
  for (const auto& entry : entries) {
    if (is_script(entry.key)) {
      digests.push_back(script_digest(entry.plain));
    }
  }
  std::sort(digests.begin(), digests.end());

  std::ostringstream out;
  out << "// Generated by asset_table_gen from the front-end build output; do not edit.\n\n"
      << "#include \"context/assets.hpp\"\n\n"
      << "namespace orrery::context::generated {\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << " (" << entries[i].plain.size() << " bytes)\n"
        << "constexpr std::uint8_t data_" << i << "[] = {";
    const auto& bytes = entries[i].compressed;
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      out << (j % 24 == 0 ? "\n    " : "")
          << static_cast<unsigned>(static_cast<std::uint8_t>(bytes[j])) << ',';
    }
    out << "\n};\n\n";
  }
  out << "}  // namespace\n\n"
      << "const Asset assets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {\"" << entries[i].key << "\", {data_" << i << ", sizeof data_" << i << "}},\n";
  }
  out << "};\nconst std::size_t asset_count = " << entries.size() << ";\n\n"
      << "const std::string_view digests[] = {\n";
  for (const auto& digest : digests) {
    out << "    \"" << digest << "\",\n";
  }
  if (digests.empty()) {
    out << "    \"\",\n";  // An array may not be empty; digest_count says there is none.
  }
  out << "};\nconst std::size_t digest_count = " << digests.size() << ";\n\n"
      << "}  // namespace orrery::context::generated\n";
  return out.str();
}

// Rewrites the output only when it changes, so an unchanged front end recompiles nothing.
void write_if_changed(const fs::path& path, const std::string& text) {
  if (fs::exists(path) && read_all(path) == text) {
    return;
  }
  fs::create_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      throw std::runtime_error("cannot write " + temp.string());
    }
  }
  fs::rename(temp, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <front-end output folder> <generated .cpp>\n", argv[0]);
    return 2;
  }
  try {
    if (sodium_init() < 0) {
      throw std::runtime_error("libsodium cannot start");
    }
    const auto entries = collect(argv[1]);
    write_if_changed(argv[2], render(entries));
    std::size_t plain = 0;
    std::size_t compressed = 0;
    for (const auto& entry : entries) {
      plain += entry.plain.size();
      compressed += entry.compressed.size();
    }
    std::printf("asset table: %zu files, %zu bytes compressed from %zu\n", entries.size(),
                compressed, plain);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asset_table_gen: %s\n", e.what());
    return 1;
  }
}
