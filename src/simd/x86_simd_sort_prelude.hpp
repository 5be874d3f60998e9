// What x86-simd-sort includes from outside, for a translation unit that then sets
// `#pragma GCC target` and includes the library through x86_simd_sort.hpp.
//
// These headers must come before the pragma: templates take the target in force where they are
// defined, so std::sort (the library's fallback) and the like are compiled for the baseline
// wherever they are instantiated, and the linker may keep any copy of them.
#pragma once

// GCC 12 warns of the undefined vectors its own intrinsics start from (`__Y` in
// avx512fintrin.h); the pragma has to precede those headers, whose lines the warnings name.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>
