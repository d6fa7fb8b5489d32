// Several threads insert into std::cout at once, with no lock of their own,
// the kinds of insertion a report line is made of: character strings, ints,
// long doubles in fixed notation, std::endl. Every thread's strings and
// numbers are made of characters of its own, so a reader can tell whether any
// single insertion was split by another thread's output.
#include <atomic>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 2000;
constexpr int kLongEvery = 64;  // a string longer than the stdio buffer, now and then

std::atomic<int> g_ready{0};

void insert(int thread) {
  const char letter = static_cast<char>('a' + thread);
  const std::string short_text = "[" + std::string(300, letter) + "]";
  const std::string long_text = "{" + std::string(9000, letter) + "}";
  const int digit = thread + 1;
  const int number = -digit * 111111111;                    // "-" and nine digits `digit`
  const long double decimal = digit * 11111111.111111L;     // eight digits, ".", six digits
  // Start together, so that the insertions overlap from the first.
  g_ready.fetch_add(1);
  while (g_ready.load() < kThreads) std::this_thread::yield();
  for (int round = 0; round < kRounds; ++round) {
    std::cout << short_text.c_str();
    std::cout << number;
    std::cout << decimal;
    if (round % kLongEvery == 0) std::cout << long_text;
    std::cout << std::endl;
  }
}

}  // namespace

int main() {
  std::cout.flags(std::cout.flags() | std::ios_base::fixed);
  std::cout << std::setprecision(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(insert, t);
  for (auto& thread : threads) thread.join();
  return 0;
}
