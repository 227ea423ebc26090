// Proof that the lane kernels of quillon/lane_math give the C library's bits: every one of the
// 2^32 f32 bit patterns goes through the sine-cosine and exponential kernels (with and without
// fused multiply-adds) and the arc cosine kernel, and through sincosf, expf and acosf, and the results are
// compared bit for bit (a NaN is compared by its bits too). Prints, per kernel, the inputs
// tested, those inside the kernel's own domain (the rest it hands to the library) and the
// inputs whose results differ, which must be 0 for the kernel the engine chose. Takes a few
// minutes on two cores.
//
//   check_lane_math [--threads N]    every input
//   check_lane_math --sample K       every K-th bit pattern only (a quick look)
//   check_lane_math --hard           the candidates for the start-up comparison's hard
//                                    arguments (see quillon/lane_math.cpp)
#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/lane_math.hpp"
#include "quillon/lanes.hpp"

namespace {

using namespace quillon::lane_math;

constexpr std::uint64_t pattern_count = std::uint64_t{1} << 32;
constexpr std::size_t chunk = 4096;

struct Counts {
    std::atomic<std::uint64_t> tested{0};
    std::atomic<std::uint64_t> in_domain{0};
    std::atomic<std::uint64_t> differing{0};
    std::mutex mutex;
    std::vector<std::uint32_t> examples;  // the first differing inputs met, at most 64
};

struct Checks {
    Counts fused, plain, arc, exp_fused, exp_plain;
};

bool differs(float a, float b) { return std::bit_cast<std::uint32_t>(a) != std::bit_cast<std::uint32_t>(b); }

void note(Counts& counts, std::uint64_t tested, std::uint64_t in_domain, const std::vector<std::uint32_t>& bad) {
    counts.tested += tested;
    counts.in_domain += in_domain;
    if (!bad.empty()) {
        counts.differing += bad.size();
        const std::lock_guard<std::mutex> lock(counts.mutex);
        for (std::size_t k = 0; k < bad.size() && counts.examples.size() < 64; ++k) counts.examples.push_back(bad[k]);
    }
}

// Bit patterns start, start + step, ... below 2^32, taken by the workers a chunk at a time.
void check_range(Checks& checks, std::atomic<std::uint64_t>& next, std::uint64_t step, bool with_fused) {
    std::vector<float> x(chunk), s(chunk), c(chunk), s_ref(chunk), c_ref(chunk), a(chunk), a_ref(chunk);
    std::vector<std::uint32_t> bad;
    const std::uint64_t patterns = (pattern_count + step - 1) / step;
    for (;;) {
        const std::uint64_t first = next.fetch_add(chunk);
        if (first >= patterns) return;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, patterns - first));
        for (std::size_t k = 0; k < count; ++k)
            x[k] = std::bit_cast<float>(static_cast<std::uint32_t>((first + k) * step));
        detail::sin_cos_libm(x.data(), count, s_ref.data(), c_ref.data());
        detail::arc_cos_libm(x.data(), count, a_ref.data());
        std::uint64_t trig_domain = 0, arc_domain = 0;
        for (std::size_t k = 0; k < count; ++k) {
            trig_domain += std::fabs(x[k]) < 120.0f ? 1 : 0;
            arc_domain += std::fabs(x[k]) < 1.0f ? 1 : 0;
        }
        for (const bool fused : {true, false}) {
            if (fused && !with_fused) continue;
            detail::sin_cos_lanes(x.data(), count, s.data(), c.data(), fused);
            bad.clear();
            for (std::size_t k = 0; k < count; ++k) {
                if (differs(s[k], s_ref[k]) || differs(c[k], c_ref[k])) bad.push_back(std::bit_cast<std::uint32_t>(x[k]));
            }
            note(fused ? checks.fused : checks.plain, count, trig_domain, bad);
        }
        detail::arc_cos_lanes(x.data(), count, a.data());
        bad.clear();
        for (std::size_t k = 0; k < count; ++k) {
            if (differs(a[k], a_ref[k])) bad.push_back(std::bit_cast<std::uint32_t>(x[k]));
        }
        note(checks.arc, count, arc_domain, bad);
        std::uint64_t exp_domain = 0;
        for (std::size_t k = 0; k < count; ++k) exp_domain += std::fabs(x[k]) < 88.0f ? 1 : 0;
        detail::exponential_libm(x.data(), count, a_ref.data());
        for (const bool fused : {true, false}) {
            if (fused && !with_fused) continue;
            detail::exponential_lanes(x.data(), count, a.data(), fused);
            bad.clear();
            for (std::size_t k = 0; k < count; ++k) {
                if (differs(a[k], a_ref[k])) bad.push_back(std::bit_cast<std::uint32_t>(x[k]));
            }
            note(fused ? checks.exp_fused : checks.exp_plain, count, exp_domain, bad);
        }
    }
}

const char* name_of(Kernel kernel) {
    switch (kernel) {
        case Kernel::libm: return "the C library (no lane kernel agreed)";
        case Kernel::lanes_plain: return "lanes, separate multiply and add";
        case Kernel::lanes_fused: return "lanes, fused multiply-add";
    }
    return "?";
}

void print(const char* label, Counts& counts, bool chosen) {
    std::printf("  %-44s %11" PRIu64 " inputs tested, %11" PRIu64 " in its domain, %" PRIu64 " differing%s\n",
                label, counts.tested.load(), counts.in_domain.load(), counts.differing.load(),
                chosen ? "   <- the engine's" : "");
    std::sort(counts.examples.begin(), counts.examples.end());
    for (const std::uint32_t bits : counts.examples) {
        std::printf("      differs at %a (bits %08" PRIx32 ")\n", static_cast<double>(std::bit_cast<float>(bits)), bits);
    }
}

// Candidates for the hard arguments, from every `step`-th bit pattern inside the domains:
//   sine-cosine: the arguments where the fused and the separate kernels differ (they tell the
//   library's two builds apart: a library that switched builds fails on them), and those where
//   the library is not the f32 rounding of the double-precision sin and cos (a library of
//   another algorithm, a correctly rounded one first of all, differs there);
//   arc cosine: those where acosf is not the rounding of the double-precision acos.
// Printed spread evenly over each list.
void hard_candidates(std::uint64_t step) {
    std::vector<float> split, trig_rounding, arc_rounding, exp_split, exp_rounding;
    for (std::uint64_t bits = 0; bits < pattern_count; bits += step) {
        const float x = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        if (std::fabs(x) < 120.0f) {
            // A whole block of eight, so that the lanes (not the one-by-one tail) compute it.
            const float xs[8] = {x, x, x, x, x, x, x, x};
            float s_fused[8], c_fused[8], s_plain[8], c_plain[8], s_ref, c_ref;
            detail::sin_cos_lanes(xs, 8, s_fused, c_fused, true);
            detail::sin_cos_lanes(xs, 8, s_plain, c_plain, false);
            ::sincosf(x, &s_ref, &c_ref);
            if (differs(s_fused[0], s_plain[0]) || differs(c_fused[0], c_plain[0])) split.push_back(x);
            if (differs(s_ref, static_cast<float>(std::sin(static_cast<double>(x)))) ||
                differs(c_ref, static_cast<float>(std::cos(static_cast<double>(x)))))
                trig_rounding.push_back(x);
        }
        if (std::fabs(x) < 1.0f && differs(::acosf(x), static_cast<float>(std::acos(static_cast<double>(x)))))
            arc_rounding.push_back(x);
        if (std::fabs(x) < 88.0f) {
            const float xs[8] = {x, x, x, x, x, x, x, x};
            float e_fused[8], e_plain[8];
            detail::exponential_lanes(xs, 8, e_fused, true);
            detail::exponential_lanes(xs, 8, e_plain, false);
            if (differs(e_fused[0], e_plain[0])) exp_split.push_back(x);
            if (differs(::expf(x), static_cast<float>(std::exp(static_cast<double>(x))))) exp_rounding.push_back(x);
        }
    }
    auto spread = [](const char* label, const std::vector<float>& list, std::size_t wanted) {
        std::printf("%s: %zu found; %zu of them, evenly spread:\n", label, list.size(), std::min(wanted, list.size()));
        for (std::size_t i = 0; i < std::min(wanted, list.size()); ++i) {
            const float x = list[i * list.size() / std::min(wanted, list.size())];
            std::printf("    %a, // %.9g\n", static_cast<double>(x), static_cast<double>(x));
        }
    };
    spread("sine-cosine, fused and separate kernels differ", split, 24);
    spread("sine-cosine, the library differs from the rounded double", trig_rounding, 24);
    spread("arc cosine, the library differs from the rounded double", arc_rounding, 32);
    spread("exponential, fused and separate kernels differ", exp_split, 24);
    spread("exponential, the library differs from the rounded double", exp_rounding, 24);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::uint64_t step = 1;
    bool hard = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--threads" && k + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++k])));
        } else if (arg == "--sample" && k + 1 < argc) {
            step = static_cast<std::uint64_t>(std::max(1, std::atoi(argv[++k])));
        } else if (arg == "--hard") {
            hard = true;
        } else {
            std::fprintf(stderr, "usage: check_lane_math [--threads N] [--sample K] [--hard]\n");
            return 2;
        }
    }
    if (!quillon::lanes::avx2()) {
        std::printf("this processor has no AVX2: the engine calls the C library, nothing to check\n");
        return 0;
    }
    if (hard) {
        hard_candidates(step == 1 ? 97 : step);
        return 0;
    }
    const bool with_fused = quillon::lanes::avx2_fma();
    const Choice chosen = choice();
    Checks checks;
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] { check_range(checks, next, step, with_fused); });
    for (auto& worker : workers) worker.join();

    std::printf("lane kernels against the C library, %s f32 bit pattern%s:\n",
                step == 1 ? "every" : ("every " + std::to_string(step) + "th").c_str(), step == 1 ? "" : "");
    if (with_fused) print("sincosf, lanes with fused multiply-add", checks.fused, chosen.sin_cos == Kernel::lanes_fused);
    print("sincosf, lanes with separate multiply, add", checks.plain, chosen.sin_cos == Kernel::lanes_plain);
    print("acosf, lanes", checks.arc, chosen.arc_cos == Kernel::lanes_plain);
    if (with_fused) print("expf, lanes with fused multiply-add", checks.exp_fused, chosen.exponential == Kernel::lanes_fused);
    print("expf, lanes with separate multiply, add", checks.exp_plain, chosen.exponential == Kernel::lanes_plain);
    std::printf("the engine uses, for sincosf: %s; for acosf: %s; for expf: %s\n", name_of(chosen.sin_cos),
                name_of(chosen.arc_cos), name_of(chosen.exponential));
    const Counts& engine_trig = chosen.sin_cos == Kernel::lanes_fused ? checks.fused : checks.plain;
    const Counts& engine_exp = chosen.exponential == Kernel::lanes_fused ? checks.exp_fused : checks.exp_plain;
    const bool engine_clean = (chosen.sin_cos == Kernel::libm || engine_trig.differing == 0) &&
                              (chosen.arc_cos == Kernel::libm || checks.arc.differing == 0) &&
                              (chosen.exponential == Kernel::libm || engine_exp.differing == 0);
    std::printf("kernels in use equal to the library on every input tested: %s\n", engine_clean ? "yes" : "NO");
    return engine_clean ? 0 : 1;
}
