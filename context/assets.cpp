/*
 * Serves the front-end files compiled into the executable. A key is found by binary search in the
 * generated table, its Brotli stream is decompressed anew on each request, and its content type
 * comes from the file extension. resolve_asset normalises a request path and tries a fixed chain
 * of fallbacks that ends at the main page. request_path cuts the path out of a full URL. Nothing
 * is cached, so each call pays for decompression.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "logging.hpp"

namespace orrery::context {
namespace {

// The main page: served for "/" and as the last fallback.
constexpr std::string_view index_key = "/index.html";

// The binary search relies on the table being sorted by key. Only an exact match counts, so `key`
// must already be normalised.
const Asset* find(std::string_view key) {
  const auto table = asset_table();
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const Asset& a, std::string_view k) { return a.key < k; });
  return it != table.end() && it->key == key ? &*it : nullptr;
}

// Decodes in rounds: each time the decoder asks for more output, the buffer grows and decoding
// continues. `written` carries the count of bytes already produced from one round to the next. For
// a 10240-byte stream, the first buffer is 10240*4+1024 = 41984 bytes, then 83968, and so on.
Result<std::string> decompress(std::span<const std::uint8_t> stream) {
  // The decoder is destroyed on every return path, including the failures.
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) {
    return fail("brotli: cannot create a decoder");
  }
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  while (true) {
    // Compressed text shrinks to about a third, so four times the input seldom grows twice.
    out.resize(std::max<std::size_t>(out.size() * 2, stream.size() * 4 + 1024));
    // Only the space after the bytes already decoded is offered to the decoder.
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const auto status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // The decoder lowered available_out by what it wrote, so this gives the total decoded so far.
    written = out.size() - available_out;
    if (status == BROTLI_DECODER_RESULT_SUCCESS) {
      out.resize(written);
      return out;
    }
    // Any status other than needing more output fails, including a stream that ends before it is
    // complete, so the loop cannot keep running without progress.
    if (status != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      return fail(std::string("brotli: ") +
                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

// Looks up the exact key given. A decompression failure is logged and then treated like a missing
// asset, so resolve_asset goes on to its next candidate.
std::optional<ServedAsset> serve(std::string key) {
  const Asset* asset = find(key);
  if (asset == nullptr) {
    return std::nullopt;
  }
  auto bytes = decompress(asset->brotli);
  if (!bytes) {
    logging::error(logging::target::root, "asset {} cannot be decompressed: {}", key,
                   bytes.error());
    return std::nullopt;
  }
  // The type comes from the key actually served, so "/about" served as "/about.html" gets
  // text/html.
  const auto type = content_type_for(key);
  return ServedAsset{.key = std::move(key), .bytes = std::move(*bytes), .content_type = type};
}

}  // namespace

std::span<const Asset> asset_table() {
  return {generated::assets, generated::asset_count};
}

std::span<const std::string_view> script_digests() {
  return {generated::digests, generated::digest_count};
}

// Example: "a//b/?x" is cut to "a//b/". The components "a" and "b" give "/a/b", and the empty
// pieces between slashes are skipped. The loop runs to start == size so that the last component is
// kept. An empty result becomes "/".
std::string normalize_asset_key(std::string_view path) {
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) {
      key += '/';
      key += path.substr(start, end - start);
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

// Unlike resolve_asset, this tries no fallbacks and logs nothing; a missing key and a failed
// decompression both give nullopt.
std::optional<std::string> get_asset(std::string_view key) {
  const Asset* asset = find(normalize_asset_key(key));
  if (asset == nullptr) {
    return std::nullopt;
  }
  auto bytes = decompress(asset->brotli);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

// Only the last path component is looked at, so "/a.b/c" has no extension, while "/x.min.js" gives
// "js". The match is case-sensitive, so "PNG" falls through to application/octet-stream.
std::string_view content_type_for(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html"},      {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"css", "text/css"},          {"png", "image/png"},
      {"woff2", "font/woff2"},    {"woff", "font/woff"},        {"ttf", "font/ttf"},
      {"otf", "font/otf"},        {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},     {"json", "application/json"}, {"map", "application/json"},
      {"txt", "text/plain"},      {"wasm", "application/wasm"},
  };
  for (const auto& [extension, type] : types) {
    if (ext == extension) {
      return type;
    }
  }
  return "application/octet-stream";
}

// Example: "/settings?tab=1" normalises to "/settings", then tries "/settings", "/settings.html",
// "/settings/index.html", and finally "/index.html".
Result<ServedAsset> resolve_asset(std::string_view path) {
  auto key = normalize_asset_key(path);
  if (key == "/") {
    key = index_key;
  }
  if (auto served = serve(key)) {
    return std::move(*served);
  }
  logging::debug(logging::target::root, "Asset `{}` not found; trying `{}.html`", key, key);
  if (auto served = serve(key + ".html")) {
    return std::move(*served);
  }
  logging::debug(logging::target::root, "Asset `{}.html` not found; trying `{}/index.html`", key,
                 key);
  if (auto served = serve(key + "/index.html")) {
    return std::move(*served);
  }
  logging::debug(logging::target::root, "Asset `{}` not found; fallback to index.html", path);
  if (auto served = serve(std::string(index_key))) {
    return std::move(*served);
  }
  return fail(fmt::format("asset {} not found and no index.html to fall back to", path));
}

std::string_view request_path(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return url;
  }
  const auto rest = url.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  return path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
}

}  // namespace orrery::context
