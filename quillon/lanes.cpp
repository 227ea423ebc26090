/*
 * Reports whether the AVX2 and FMA kernels may run, from processor features read once per process
 * and a switch that tests can turn off.
 */
#include "quillon/lanes.hpp"

#include <atomic>

namespace quillon::lanes {
namespace {

struct Features {
    bool avx2;
    bool fma;
};

const Features& features() {
    static const Features found = [] {
        // Must precede __builtin_cpu_supports; the static initialiser runs it once, even with
        // concurrent first callers.
        __builtin_cpu_init();
        return Features{__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("fma") != 0};
    }();
    return found;
}

// Relaxed access is enough because the flag orders no other data.
std::atomic<bool> allowed{true};

}  // namespace

bool processor_avx2() { return features().avx2; }

bool processor_avx2_fma() { return features().avx2 && features().fma; }

bool avx2() { return features().avx2 && allowed.load(std::memory_order_relaxed); }

bool avx2_fma() { return avx2() && features().fma; }

void allow_avx2(bool allow) { allowed.store(allow, std::memory_order_relaxed); }

}  // namespace quillon::lanes
