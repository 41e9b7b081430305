#include "util/thread.h"

#include <atomic>

namespace util {
namespace {
std::atomic<bool> refused{false};
}

bool detail::threadStartsRefused() { return refused.load(std::memory_order_relaxed); }
void refuseThreadStartsForTest(bool on) { refused = on; }

}  // namespace util
