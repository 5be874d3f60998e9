// The sorts' route, decided once per process from the CPU: AVX-512 where the CPU has it and runs
// it well, else the radix passes. A table, not a timing, so that the choice costs nothing, is the
// same in every run and in both modules, and can be looked up.
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifdef NORQ_X86_SIMD_SORT
#include <cpuid.h>
#endif

#include "core/simd_sort.hpp"

namespace norq::simd {

Choice choose(std::string_view vendor, unsigned family, unsigned model, Level supported) noexcept {
  if (supported == Level::none) return {Level::none, "no AVX2: the radix passes"};
  const bool amd = vendor == "AuthenticAMD";
  if (supported == Level::avx512) {
    // Zen 4 runs the memory form of compress, with which the AVX-512 quicksort stores every
    // partitioned vector, in microcode; AMD's optimisation guide says to avoid it.
    if (amd && family == 0x19)
      return {Level::none, "Zen 4 core, whose AVX-512 compress-stores are microcoded: the radix "
                           "passes"};
    return {Level::avx512, "AVX-512 F, DQ, VL and BW"};
  }
  // The AVX2 quicksort is no faster than the radix passes on large genes, the ones whose time
  // counts; on Zen 1 and Zen+ (and Hygon's Dhyana, a Zen 1 core), which split each 256-bit
  // operation into two 128-bit halves, it is well behind them.
  if ((amd && family == 0x17 && model < 0x30) || (vendor == "HygonGenuine" && family == 0x18))
    return {Level::none, "Zen 1 or Zen+ core, whose AVX2 runs in 128-bit halves: the radix passes"};
  return {Level::none, "AVX2 without AVX-512: the radix passes, as fast on large genes"};
}

bool level_of(std::string_view name, Level& level) noexcept {
  if (name == "none")
    level = Level::none;
  else if (name == "avx2")
    level = Level::avx2;
  else if (name == "avx512")
    level = Level::avx512;
  else
    return false;
  return true;
}

Route route_for(std::string_view vendor, unsigned family, unsigned model, Level supported,
                std::string_view asked) noexcept {
  Route r{choose(vendor, family, model, supported), Level::none, false};
  r.level = r.table.level;
  // A route forced for comparing them on one machine.
  Level l;
  if (level_of(asked, l)) {
    r.level = l < supported ? l : supported;
    r.understood = true;
  }
  return r;
}

namespace {

Decision detect() noexcept {
  Decision d{};
  d.supported = Level::none;
#ifdef NORQ_X86_SIMD_SORT
  __builtin_cpu_init();
  // What the sorts' translation units are compiled for (their `#pragma GCC target`); libgcc
  // sets the vector features only where the OS saves the vector registers too.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
    d.supported = Level::avx2;
  if (d.supported == Level::avx2 && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw"))
    d.supported = Level::avx512;
  unsigned a = 0, b = 0, c = 0, e = 0;
  if (__get_cpuid(0, &a, &b, &c, &e) != 0) {
    std::memcpy(d.vendor, &b, 4);
    std::memcpy(d.vendor + 4, &e, 4);
    std::memcpy(d.vendor + 8, &c, 4);
  }
  if (__get_cpuid(1, &a, &b, &c, &e) != 0) {
    const unsigned base = (a >> 8) & 0xf, model = (a >> 4) & 0xf;
    d.family = base == 0xf ? base + ((a >> 20) & 0xff) : base;
    d.model = base == 0x6 || base == 0xf ? model | ((a >> 12) & 0xf0) : model;
  }
#endif
  if (const char* asked = std::getenv("NORQ_SIMD"))
    std::strncpy(d.asked, asked, sizeof d.asked - 1);
  d.route = route_for(d.vendor, d.family, d.model, d.supported, d.asked);
#ifndef NORQ_X86_SIMD_SORT
  d.route.table.reason = "no vector sorts in this build (not x86-64): the radix passes";
#endif
  return d;
}

}  // namespace

const Decision& decision() noexcept {
  static const Decision made = detect();
  return made;
}

Level level() noexcept { return decision().route.level; }

const char* level_name(Level l) noexcept {
  switch (l) {
    case Level::avx512:
      return "avx512";
    case Level::avx2:
      return "avx2";
    case Level::none:
      break;
  }
  return "none";
}

}  // namespace norq::simd
