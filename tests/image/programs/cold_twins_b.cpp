// A file-local helper with the same name as the one in the other file; the
// throw goes into a split-off cold part, `helper(int) [cold]`, in each.
#include <stdexcept>

namespace {
__attribute__((noinline)) int helper(int x) {
  if (x < 0) throw std::runtime_error("neg");
  return x + 1;
}
}  // namespace

int fb(int x) { return helper(x) * 2 + helper(x + 1); }
