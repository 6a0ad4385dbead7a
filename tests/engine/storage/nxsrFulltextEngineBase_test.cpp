#include "nxsrFulltextEngineBase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nx {
namespace {

// Tokens reuse the blocks of dropped ones (per thread, except under
// AddressSanitizer): tokens made, kept and dropped in a shuffled order on
// several threads at once keep their own text and fields to the end.
TEST(nxsrFulltextEngineBase, TokensKeepTheirFieldsWhileBlocksAreReused) {
  const uint64_t seed = [] {
    const char* s = std::getenv("NX_SEED");
    return s ? std::stoull(s) : std::random_device{}();
  }();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int rounds = std::getenv("NX_LONG") ? 200000 : 20000;
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t)
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(seed + t);
      std::vector<TnxTokenRef> alive;
      std::vector<int> numbers;
      for (int i = 0; i < rounds; ++i) {
        if (alive.empty() || rng() % 3) {
          // Long texts too, whose characters live on the heap.
          std::u16string text(size_t(rng() % 20), char16_t(u'a' + t));
          text += char16_t(u'0' + i % 10);
          alive.push_back(nxNewToken(std::move(text), i, int16_t(t)));
          numbers.push_back(i);
        } else {
          const size_t k = size_t(rng() % alive.size());
          const TnxTokenRef& token = alive[k];
          const std::u16string& text = token->GetText();
          if (token->GetDistance() != numbers[k] || token->GetExtractorIndex() != int16_t(t) ||
              text.back() != char16_t(u'0' + numbers[k] % 10) ||
              text.find_first_not_of(char16_t(u'a' + t)) != text.size() - 1)
            ++failures[t];
          alive.erase(alive.begin() + std::ptrdiff_t(k));
          numbers.erase(numbers.begin() + std::ptrdiff_t(k));
        }
      }
    });
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace nx
