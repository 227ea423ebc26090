// Element-wise loops in f32/f64 run in vector lanes; a function marked QUILLON_VECTOR_CLONES
// is built twice, for baseline x86-64 (SSE2, four f32 lanes) and for AVX2 (eight), and the
// loader picks the build the processor runs. Each lane rounds every operation exactly as the
// scalar code does: AVX2 brings no fused multiply-add (that is the separate FMA extension, and
// contraction is off anyway), and no sum is reassociated without -ffast-math. The records are
// therefore the same bit for bit on either build.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUILLON_VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define QUILLON_VECTOR_CLONES
#endif
