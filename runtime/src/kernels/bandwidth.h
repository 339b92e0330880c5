#pragma once
#include "kernels/threadpool.h"

namespace orisona::kernels {

// Sustained read bandwidth in GB/s (1e9 bytes/s): every participant of the pool streams its
// share of a buffer much larger than the caches; the best of five passes. Takes about a
// second and allocates 512 MiB temporarily.
double measureReadBandwidth(ThreadPool& pool);

} // namespace orisona::kernels
