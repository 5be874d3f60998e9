"""The route of the vector sorts: chosen once per process from the CPU by a table of the kinds whose
behaviour is known, forced by NORQ_SIMD for comparisons, and told by norq_tally.simd_route()."""
import json
import os
import platform
import subprocess
import sys

import pytest

import norq_tally as nt

ORDER = ["none", "avx2", "avx512"]

# (CPUID vendor, family, model, the widest level the CPU supports) -> the route, at the edges of
# each rule.
TABLE = [
    # AVX-512 where it was measured the fastest route: Intel, Zen 5 (and the AMD parts after it)
    ("GenuineIntel", 6, 0xA7, "avx512", "avx512"),
    ("GenuineIntel", 6, 0x8F, "avx512", "avx512"),
    ("AuthenticAMD", 0x1A, 0x02, "avx512", "avx512"),
    ("AuthenticAMD", 0x1A, 0x44, "avx512", "avx512"),
    ("AuthenticAMD", 0x1B, 0x00, "avx512", "avx512"),
    ("", 0, 0, "avx512", "avx512"),  # a vendor a hypervisor hides
    # Zen 4 (family 0x19) microcodes the compress-stores of the AVX-512 quicksort; the family is
    # AMD's: another vendor's family 0x19 keeps AVX-512
    ("AuthenticAMD", 0x19, 0x11, "avx512", "none"),
    ("AuthenticAMD", 0x19, 0x61, "avx512", "none"),
    ("GenuineIntel", 0x19, 0x11, "avx512", "avx512"),
    # AVX2 alone: the radix passes, Zen 1 and Zen+ (family 0x17 below model 0x30, Hygon's family
    # 0x18) as any other
    ("AuthenticAMD", 0x17, 0x01, "avx2", "none"),
    ("AuthenticAMD", 0x17, 0x2F, "avx2", "none"),
    ("HygonGenuine", 0x18, 0x01, "avx2", "none"),
    ("AuthenticAMD", 0x17, 0x30, "avx2", "none"),
    ("AuthenticAMD", 0x19, 0x21, "avx2", "none"),
    ("GenuineIntel", 6, 0x3C, "avx2", "none"),
    # nothing to vectorise with
    ("GenuineIntel", 6, 0x2A, "none", "none"),
    ("AuthenticAMD", 0x1A, 0x02, "none", "none"),
]

ZEN1 = ("AuthenticAMD", 0x17, 0x01)
ZEN4 = ("AuthenticAMD", 0x19, 0x11)
INTEL = ("GenuineIntel", 6, 0xA7)


@pytest.mark.parametrize("vendor, family, model, supported, route", TABLE)
def test_route_by_cpu(vendor, family, model, supported, route):
    got, reason = nt.simd_route_for(vendor, family, model, supported)
    assert got == route
    assert reason and "NORQ_SIMD" not in reason


@pytest.mark.parametrize(
    "cpu, supported, asked, route, reason",
    [
        # A route asked for is taken wherever the CPU supports it, whatever the table says.
        (INTEL, "avx512", "none", "none", "NORQ_SIMD=none"),
        (INTEL, "avx512", "avx2", "avx2", "NORQ_SIMD=avx2"),
        (ZEN1, "avx2", "avx2", "avx2", "NORQ_SIMD=avx2"),
        (ZEN4, "avx512", "avx512", "avx512", "NORQ_SIMD=avx512"),
        # Never past what the CPU supports.
        (ZEN1, "avx2", "avx512", "avx2", "NORQ_SIMD=avx512, as far as the CPU supports it"),
        (INTEL, "none", "avx2", "none", "NORQ_SIMD=avx2, as far as the CPU supports it"),
        # Other values leave the table's route, and say so.
        (INTEL, "avx512", "AVX2", "avx512", "NORQ_SIMD=AVX2 ignored"),
        (ZEN4, "avx512", "avx512 ", "none", "NORQ_SIMD=avx512  ignored"),
        # The process keeps 15 bytes of the variable: a longer value names no route.
        (INTEL, "avx512", "none" + "x" * 20, "avx512", "NORQ_SIMD=nonexxxxxxxxxxx ignored"),
        (INTEL, "avx512", "", "avx512", "AVX-512"),
        (INTEL, "avx512", None, "avx512", "AVX-512"),
    ],
)
def test_norq_simd_forces_a_route_as_far_as_supported(cpu, supported, asked, route, reason):
    got, why = nt.simd_route_for(*cpu, supported, asked)
    assert got == route
    assert reason in why


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("GenuineIntel", 6, 1, "sse4"), ValueError, "supported must be 'avx512', 'avx2' or 'none'"),
        ((None, 6, 1, "avx2"), TypeError, "vendor must be a str"),
        (("GenuineIntel", 6, 1, 2), TypeError, "supported must be a str"),
        (("GenuineIntel", 6, 1, "avx2", 2), TypeError, "asked must be a str"),
        (("GenuineIntel", -1, 1, "avx2"), OverflowError, ""),
        (("GenuineIntel", 6, 1), TypeError, "simd_route_for() takes 4 or 5 arguments (3 given)"),
    ],
)
def test_route_for_bad_arguments(args, exc, message):
    with pytest.raises(exc) as info:
        nt.simd_route_for(*args)
    assert message in str(info.value)


def route_in_process(asked):
    """simd_route() and simd_level() of a fresh process with NORQ_SIMD set to `asked` (None:
    unset): the route is chosen once per process."""
    env = {k: v for k, v in os.environ.items() if k != "NORQ_SIMD"}
    if asked is not None:
        env["NORQ_SIMD"] = asked
    code = ("import json, norq_tally as t; "
            "print(json.dumps(dict(t.simd_route(), level=t.simd_level())))")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def cpuinfo():
    """vendor, family, model and flags of the first CPU in /proc/cpuinfo."""
    fields = {}
    with open("/proc/cpuinfo") as f:
        for line in f:
            if not line.strip():
                break
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()
    return (fields["vendor_id"], int(fields["cpu family"]), int(fields["model"]),
            set(fields["flags"].split()))


X86 = platform.machine().lower() in ("x86_64", "amd64")


@pytest.mark.skipif(not (X86 and os.path.exists("/proc/cpuinfo")), reason="needs x86 Linux")
def test_cpu_read_as_the_os_shows_it():
    """The process reads the vendor, family, model and features that Linux shows, and takes the
    table's route for them."""
    vendor, family, model, flags = cpuinfo()
    if {"avx512f", "avx512dq", "avx512vl", "avx512bw", "avx2", "popcnt"} <= flags:
        supported = "avx512"
    elif {"avx2", "popcnt"} <= flags:
        supported = "avx2"
    else:
        supported = "none"
    r = route_in_process(None)
    assert (r["vendor"], r["family"], r["model"], r["supported"]) == (vendor, family, model,
                                                                      supported)
    route, reason = nt.simd_route_for(vendor, family, model, supported)
    assert (r["route"], r["default"], r["level"], r["reason"]) == (route, route, route, reason)
    assert r["NORQ_SIMD"] is None


@pytest.mark.parametrize("asked", ["none", "avx2", "avx512", "sse4", ""])
def test_norq_simd_reaches_the_process(asked):
    r = route_in_process(asked)
    want = nt.simd_route_for(r["vendor"], r["family"], r["model"], r["supported"], asked)
    assert (r["route"], r["reason"]) == want
    assert r["level"] == r["route"]
    if asked in ORDER:
        assert r["route"] == ORDER[min(ORDER.index(asked), ORDER.index(r["supported"]))]
    else:
        assert r["route"] == r["default"]
    assert r["NORQ_SIMD"] == (asked or None)
