// Serving the largest embedded file per request (lookup and full decompression, as the scheme
// handler does) against reading its plain copy from the front end's build output.
//
//   asset_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "context/assets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Times rounds calls to fn and returns the mean time in microseconds per call. Adding each call's
// byte count into sink gives the results a use. A zero total, meaning that no round read anything,
// ends the program with status 1.
template <class Fn>
double micros_per_round(int rounds, Fn&& fn) {
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    sink += fn();
  }
  const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (sink == 0) {
    std::fprintf(stderr, "nothing was read\n");
    std::exit(1);
  }
  return elapsed / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  // The default is 200 rounds. A non-numeric argument makes atoi give 0, and this value and any
  // number below 1 are raised to 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const auto table = orrery::context::asset_table();
  std::string largest;
  std::size_t largest_size = 0;
  std::size_t plain_total = 0;
  std::size_t compressed_total = 0;
  // Plain and compressed sizes are summed over the whole table. An asset that get_asset cannot
  // return counts as 0 plain bytes. On equal sizes the earlier entry stays the largest.
  for (const auto& asset : table) {
    const auto plain = orrery::context::get_asset(asset.key);
    plain_total += plain ? plain->size() : 0;
    compressed_total += asset.brotli.size();
    if (plain && plain->size() > largest_size) {
      largest_size = plain->size();
      largest = std::string(asset.key);
    }
  }
  // The key is appended to the build output folder with no separator added, so it must begin with
  // a slash.
  const std::string copy = std::string(ORRERY_UI_OUT) + largest;

  const double served = micros_per_round(rounds, [&] {
    auto answer = orrery::context::resolve_asset(largest);
    return answer ? answer->bytes.size() : 0;
  });
  const double read = micros_per_round(rounds, [&] {
    // Opening at the end lets tellg give the size to allocate. gcount reports the bytes actually
    // read, and that count goes into the sink.
    std::ifstream in(copy, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<std::size_t>(in.gcount());
  });

  std::printf("table: %zu files, %zu bytes compressed, %zu plain\n", table.size(), compressed_total,
              plain_total);
  std::printf("largest: %s, %zu bytes\n", largest.c_str(), largest_size);
  std::printf("served from the table: %.1f us per request (%d rounds)\n", served, rounds);
  std::printf("read from the plain copy: %.1f us per request\n", read);
  return 0;
}
