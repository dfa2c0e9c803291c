// Reading a page's message in the bridge: an `args` object of many keys, read strictly into the
// insertion-ordered value the commands see. Prints how the time grows with the number of keys
// (linear: about 2x per doubling) and the ratio to nlohmann's own reader into its sorted object,
// and, for comparison, the growth of its insertion-ordered reader (quadratic: about 4x).
#include <cstdio>
#include <string>

#include "base/json_read.h"
#include "bench/bench_support.h"

namespace {

std::string message_with_keys(int keys) {
  std::string text = R"({"id":1,"cmd":"save_block_immediate","args":{)";
  for (int i = 0; i < keys; ++i) text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":1";
  return text + "}}";
}

double ours_ms(const std::string& text) {
  return bench::median_ms(5, [&] {
    auto parsed = base::json::parse_strict_ordered(text);
    if (!parsed) std::exit(1);
  });
}

double sorted_ms(const std::string& text) {
  return bench::median_ms(5, [&] {
    if (nlohmann::json::parse(text).is_discarded()) std::exit(1);
  });
}

double insertion_ordered_ms(const std::string& text) {
  return bench::median_ms(3, [&] {
    if (nlohmann::ordered_json::parse(text).is_discarded()) std::exit(1);
  });
}

}  // namespace

int main() {
  const int keys = bench::sized(100'000);
  const std::string half = message_with_keys(keys / 2), full = message_with_keys(keys);
  const double ours_half = ours_ms(half), ours_full = ours_ms(full);
  std::printf("strict ordered read, %d keys %.1f ms, %d keys (%.1f MB) %.1f ms: growth %.2fx (goal near 2x)\n",
              keys / 2, ours_half, keys, full.size() / 1e6, ours_full, ours_full / ours_half);
  const std::string what = "strict ordered read against the sorted reader, " + std::to_string(keys) + " keys";
  bench::report(what.c_str(), ours_full, sorted_ms(full), 3);
  const int old_keys = keys / 10;
  const std::string small = message_with_keys(old_keys / 2), twice = message_with_keys(old_keys);
  const double old_small = insertion_ordered_ms(small), old_twice = insertion_ordered_ms(twice);
  std::printf("insertion-ordered reader, %d keys %.1f ms, %d keys %.1f ms: growth %.2fx\n", old_keys / 2, old_small,
              old_keys, old_twice, old_twice / old_small);
  return 0;
}
