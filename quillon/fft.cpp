/*
 * Implements the FFT front end and baseline correction declared in the header. transform looks up
 * or builds a per-thread Plan keyed by length and direction, and builds and destroys plans under
 * one process-wide mutex. It runs the plan in place, and when the caller's buffer is misaligned it
 * goes through a per-thread aligned scratch buffer. The trend functions integrate each series with
 * EndMotion, and correction_for turns the end velocity and displacement into a TrendCorrection.
 */
#include "quillon/fft.hpp"

#include <fftw3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "quillon/internal_error.hpp"

namespace quillon::fft {

// For at_least = 100, m = 1 gives 128, m = 3 gives 192, m = 5 gives 160 and m = 7 gives 112, so
// the result is 112. at_least of 0, 1 or 2 gives 2.
std::size_t good_length(std::size_t at_least) {
    constexpr std::size_t largest = std::size_t{1} << 63;
    if (at_least > largest) {
        internal_stop("a transform length above 2^63 overflows the machine word and is not a real request, got " +
                      std::to_string(at_least));
    }
    std::size_t best = largest;  // 2^63 >= at_least always qualifies
    for (const std::size_t m : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{7}}) {
        std::size_t candidate = 2 * m;
        while (candidate < at_least && candidate <= std::numeric_limits<std::size_t>::max() / 2) candidate *= 2;
        if (candidate >= at_least && candidate < best) best = candidate;
    }
    return best;
}

namespace {

// This size equality lets transform reinterpret std::complex<float> buffers as fftwf_complex.
static_assert(sizeof(std::complex<float>) == sizeof(fftwf_complex));

// The planner is process-wide state inside FFTW.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct FftwfFree {
    void operator()(void* memory) const { fftwf_free(memory); }
};
using AlignedBuffer = std::unique_ptr<fftwf_complex[], FftwfFree>;

AlignedBuffer aligned_buffer(std::size_t n) {
    // The size is checked before the multiplication, so an overflowing n throws bad_alloc instead
    // of allocating too little.
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(fftwf_complex)) throw std::bad_alloc();
    auto* memory = static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)));
    if (memory == nullptr) throw std::bad_alloc();
    return AlignedBuffer(memory);
}

class Plan {
public:
    Plan(std::size_t n, bool forward) {
        // FFTW_ESTIMATE does not touch the arrays while planning; they only fix the plan's
        // in-place layout and alignment.
        AlignedBuffer scratch = aligned_buffer(n);
        // One dimension of n elements, with input and output stride 1.
        fftwf_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
        std::lock_guard<std::mutex> guard(planner_mutex());
        // The planner takes wisdom that anything else in the process accumulated (a measured
        // plan of the same length, imported wisdom) over its own estimate, and a measured
        // algorithm rounds differently: forgetting it first keeps every plan the estimate's.
        fftwf_forget_wisdom();
        plan_ = fftwf_plan_guru64_dft(1, &dim, 0, nullptr, scratch.get(), scratch.get(),
                                      forward ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
        if (plan_ == nullptr) {
            internal_stop("the FFT library could not plan a transform of length " + std::to_string(n));
        }
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    // Destruction takes the same lock as planning.
    ~Plan() {
        std::lock_guard<std::mutex> guard(planner_mutex());
        fftwf_destroy_plan(plan_);
    }

    // Input and output are the same array, so the transform runs in place.
    void execute(fftwf_complex* data) const { fftwf_execute_dft(plan_, data, data); }

private:
    fftwf_plan plan_ = nullptr;
};

struct PerThread {
    // Key: (length << 1) | forward. Lengths never reach 2^63 for a buffer that exists.
    std::unordered_map<std::uint64_t, std::unique_ptr<Plan>> plans;
    AlignedBuffer scratch;  // for caller buffers that are not SIMD-aligned
    // This is the capacity of scratch. It only grows: a request for 32 after 64 reuses the buffer
    // of 64.
    std::size_t scratch_length = 0;
};

PerThread& this_thread() {
    thread_local PerThread state;
    return state;
}

}  // namespace

void transform(std::span<std::complex<float>> data, bool forward) {
    const std::size_t n = data.size();
    // Zero is even, so an empty buffer passes this check and returns on the next line.
    if (n % 2 != 0) internal_stop("the transform requires an even length, got " + std::to_string(n));
    if (n == 0) return;

    PerThread& state = this_thread();
    // For example, n = 8 gives key 17 forward and key 16 inverse.
    const std::uint64_t key = (static_cast<std::uint64_t>(n) << 1) | (forward ? 1u : 0u);
    auto found = state.plans.find(key);
    // make_unique runs before emplace, so a Plan that throws leaves the map unchanged.
    if (found == state.plans.end()) found = state.plans.emplace(key, std::make_unique<Plan>(n, forward)).first;
    // The map never drops a plan while the thread lives, so the pointer stays valid.
    const Plan& plan = *found->second;

    auto* buffer = reinterpret_cast<fftwf_complex*>(data.data());
    // An alignment of 0 means the buffer matches the fftwf_malloc alignment the plan was made on.
    if (fftwf_alignment_of(reinterpret_cast<float*>(buffer)) == 0) {
        plan.execute(buffer);
        return;
    }
    // Assigning a new buffer frees the old one.
    if (state.scratch_length < n) {
        state.scratch = aligned_buffer(n);
        state.scratch_length = n;
    }
    std::memcpy(state.scratch.get(), buffer, n * sizeof(fftwf_complex));
    plan.execute(state.scratch.get());
    std::memcpy(buffer, state.scratch.get(), n * sizeof(fftwf_complex));
}

std::size_t thread_plan_count() { return this_thread().plans.size(); }

namespace {

void require_two_samples(std::size_t n) {
    if (n < 2) internal_stop("trend removal needs at least two samples, got " + std::to_string(n));
}

// End velocity and displacement of a series integrated from rest, linear between samples.
struct EndMotion {
    float ve = 0.0f;
    float de = 0.0f;
    float previous;

    explicit EndMotion(float first) : previous(first) {}
    void step(float next, float dt, float h, float s) {
        // Displacement is updated before velocity because it needs the previous ve. For
        // acceleration linear between samples, de gains dt·ve + (2·prev + next)·dt²/6, and ve
        // gains (prev + next)·dt/2.
        de = (2.0f * previous + next) * s + (de + dt * ve);
        ve = (previous + next) * h + ve;
        previous = next;
    }
};

// The linear acceleration that cancels the end motion over the series' duration.
TrendCorrection correction_for(const EndMotion& end, std::size_t n, float dt) {
    const std::size_t nstps = n - 1;
    const float rnstp = static_cast<float>(nstps);
    const float t = rnstp * dt;
    // c1 and c2 solve c1·t + c2·t²/2 = −ve and c1·t²/2 + c2·t³/6 = −de, with t = (n−1)·dt; for n =
    // 2, t = dt.
    const float c1 = ((-3.0f / t) * end.de + end.ve) * (2.0f / t);
    const float c2 = (((2.0f / t) * end.de - end.ve) * (6.0f / t)) / t;
    return TrendCorrection{c1, c2, dt};
}

}  // namespace

TrendCorrection quadratic_trend(float dt, std::span<const float> acceleration) {
    const std::size_t n = acceleration.size();
    require_two_samples(n);
    const float* a = acceleration.data();
    const float h = 0.5f * dt;
    // h is dt/2 and s is dt²/6. Both single-series and three-series paths compute them the same
    // way, so their results agree bit for bit.
    const float s = (dt * h) / 3.0f;
    EndMotion end(a[0]);
    for (std::size_t j = 1; j < n; ++j) end.step(a[j], dt, h, s);
    return correction_for(end, n, dt);
}

std::array<TrendCorrection, 3> quadratic_trends(float dt, std::span<const float> a, std::span<const float> b,
                                                std::span<const float> c) {
    const std::size_t n = a.size();
    require_two_samples(n);
    if (b.size() != n || c.size() != n)
        internal_stop("three series of one length expected, got " + std::to_string(n) + ", " +
                      std::to_string(b.size()) + " and " + std::to_string(c.size()));
    const float h = 0.5f * dt;
    const float s = (dt * h) / 3.0f;
    EndMotion end_a(a[0]), end_b(b[0]), end_c(c[0]);
    for (std::size_t j = 1; j < n; ++j) {
        end_a.step(a[j], dt, h, s);
        end_b.step(b[j], dt, h, s);
        end_c.step(c[j], dt, h, s);
    }
    return {correction_for(end_a, n, dt), correction_for(end_b, n, dt), correction_for(end_c, n, dt)};
}

void remove_quadratic_trend(float dt, std::span<float> acceleration) {
    const TrendCorrection correction = quadratic_trend(dt, acceleration);
    float* a = acceleration.data();
    // Starting at k = 2 skips the samples that corrected would leave unchanged anyway, and for n =
    // 2 nothing changes.
    for (std::size_t k = 2; k < acceleration.size(); ++k) a[k] = correction.corrected(k, a[k]);
}

}  // namespace quillon::fft
