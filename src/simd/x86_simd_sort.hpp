// x86-simd-sort's quicksorts, compiled for the instruction set of the `#pragma GCC target` in
// force where this is included (after x86_simd_sort_prelude.hpp). The library goes into an
// unnamed namespace: every type and function of it is then the including translation unit's own,
// and no copy built for one instruction set can stand in for another's at link time.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-variable"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
namespace {
#include "xss-common-includes.h"
#include "xss-common-qsort.h"
#include "xss-network-keyvaluesort.hpp"  // defines convert_int_to_mask, which the networks use
#ifdef NORQ_XSS_AVX512
#include "avx512-32bit-qsort.hpp"
#include "avx512-64bit-qsort.hpp"
#else
#include "avx2-32bit-qsort.hpp"
#endif
}  // namespace
#pragma GCC diagnostic pop
