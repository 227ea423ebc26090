// Which kernels run in vector lanes. Hand-written AVX2 kernels (the Ziggurat rectangle test,
// the PCG words, the single-precision sine, cosine and arc cosine) sit beside baseline builds
// of the same operations; both give the same bits, and the choice is made here once per
// process from the processor's features. Tests switch the AVX2 kernels off to compare them
// with the baseline on one machine.
#pragma once

namespace quillon::lanes {

// The processor has AVX2 and the AVX2 kernels are allowed.
bool avx2();
// The same, and the processor has FMA as well.
bool avx2_fma();
// What the processor has, whatever tests allowed.
bool processor_avx2();
bool processor_avx2_fma();

// For tests: false makes every caller take the baseline kernels from now on, true restores
// the processor's choice. Not meant to be flipped while other threads draw.
void allow_avx2(bool allowed);

}  // namespace quillon::lanes
