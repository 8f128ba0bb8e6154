#pragma once

// Whether this processor runs the scalers' AVX2 paths; asked once, when the program loads.
#if defined(__x86_64__)
inline const bool kHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif
