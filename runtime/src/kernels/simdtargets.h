#pragma once
// Highway target selection shared by the kernel translation units; include before any hwy
// header. Every kernel unit must compile the same targets: the tests pin one target at a time
// for all of them.
//
// x86: besides Highway's defaults this compiles AVX3_DL (AVX-512 with VNNI), SSE4 and the
// scalar baseline. SSE4 runs the portable 128-bit code that also serves NEON, so that path is
// exercised on x86 as well; SSSE3 is skipped.
//
// 64-bit ARM: NEON and the scalar baseline. The SVE targets are left out: the kernels keep
// their accumulators in small arrays of vectors (acc[tiles][tokens]), and SVE vectors are
// sizeless types that cannot be array elements or members, so those targets do not compile.
// A CPU with SVE runs the NEON code (Apple's cores have no SVE at all).
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif
#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif
#ifndef HWY_DISABLED_TARGETS
#if defined(__aarch64__)
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#else
#define HWY_DISABLED_TARGETS HWY_SSSE3
#endif
#endif
