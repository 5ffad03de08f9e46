// A deterministic stand-in for libFuzzer: it mutates a seed corpus with a
// fixed-seed generator for a bounded number of runs and a time cap, so the
// run is the same each time and bounded in CI.
//
//   <target> [runs] [seconds] [seed]     (defaults 20000, 60, 1)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// The seeds of the target, defined beside it.
std::vector<std::string> fuzz_seeds();

namespace {

std::string mutate(std::string input, std::mt19937_64& random, const std::vector<std::string>& seeds) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(random() % n); };
  static const char* tokens[] = {"{", "}", "[", "]", "\"", ":", ",", "\\u00e9", "\\ud800", "\xc3\xa9", "\xff",
                                 "true", "false", "null", "1e400", "-0", "2147483647", "2147483648", "1.0",
                                 "\"id\"", "\"op\"", "\"nonce\"", "\x00\x80\x00\x00", "\xff\xff\xff\xff", "\x01\x00\x00\x00"};
  int steps = 1 + static_cast<int>(random() % 6);
  for (int step = 0; step < steps; ++step) {
    switch (random() % 7) {
      case 0:  // flip a bit
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << (random() % 8));
        break;
      case 1:  // insert a token
        input.insert(pick(input.size() + 1), tokens[pick(std::size(tokens))]);
        break;
      case 2:  // erase a stretch
        if (!input.empty()) {
          size_t at = pick(input.size());
          input.erase(at, 1 + pick(std::min<size_t>(16, input.size() - at)));
        }
        break;
      case 3:  // duplicate a stretch
        if (!input.empty()) {
          size_t at = pick(input.size());
          input.insert(pick(input.size() + 1), input.substr(at, 1 + pick(64)));
        }
        break;
      case 4:  // splice another seed in
        input += seeds[pick(seeds.size())];
        break;
      case 5:  // cut short
        input.resize(pick(input.size() + 1));
        break;
      default:  // a random byte
        input.insert(pick(input.size() + 1), 1, static_cast<char>(random()));
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::atol(argv[1]) : 20000;
  const long seconds = argc > 2 ? std::atol(argv[2]) : 60;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::string> seeds = fuzz_seeds();
  std::vector<std::string> corpus = seeds;
  std::mt19937_64 random(seed);
  for (const auto& input : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  long done = 0;
  for (; done < runs && std::chrono::steady_clock::now() < end; ++done) {
    std::string input = mutate(corpus[random() % corpus.size()], random, seeds);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    // Keep some mutants as parents, so mutations compound.
    if (done % 16 == 0 && corpus.size() < 4096 && input.size() < 70000) corpus.push_back(std::move(input));
  }
  std::printf("%ld inputs (seed %llu), no property violated\n", done, static_cast<unsigned long long>(seed));
  return 0;
}
