#pragma once
// Highway target selection shared by the kernel translation units; include before any hwy
// header. Besides Highway's defaults this compiles AVX3_DL (AVX-512 with VNNI), SSE4 and the
// scalar baseline. SSE4 runs the portable 128-bit code that also serves NEON, so that path is
// exercised on x86 as well; SSSE3 is skipped.
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif
#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS HWY_SSSE3
#endif
