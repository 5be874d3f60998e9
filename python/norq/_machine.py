"""What this process may use of the machine: CPUs and memory, as the kernel's limits say.

Physical memory alone misleads in a container or under ``ulimit -v``: a cgroup's memory limit
or the process's address-space limit (RLIMIT_AS) is often far lower, and what the process has
already mapped counts against the latter.
"""
from __future__ import annotations

import functools
import math
import os
import resource

# Address space each extra thread reserves beyond its working set: its stack (the stack limit,
# 8 MiB by default) and the malloc arena glibc gives it (64 MiB reserved on 64-bit systems).
_ARENA = 64 * 2**20
_FALLBACK_MEMORY = 4 * 2**30


def available_cpus() -> int:
    """CPUs this process may run on: its CPU affinity, within its cgroup's CPU quota."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    quota = _cgroup_cpu_quota()
    if quota is not None:
        cpus = min(cpus, max(1, math.ceil(quota)))
    return max(1, cpus)


def available_memory() -> int:
    """Bytes this process can still allocate: the least of the machine's available memory,
    what its cgroup's limit leaves and what its address-space limit leaves."""
    limits = [_meminfo_available()]
    cgroup = _cgroup_memory_left()
    if cgroup is not None:
        limits.append(cgroup)
    space = address_space_left()
    if space is not None:
        limits.append(space)
    return max(0, min(limits))


def address_space_left() -> int | None:
    """Bytes of address space RLIMIT_AS leaves this process, or None without a limit."""
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return None
    return max(0, soft - _status_bytes("VmSize"))


def thread_reserve() -> int:
    """Address space one more thread takes before it does any work."""
    stack, _ = resource.getrlimit(resource.RLIMIT_STACK)
    if stack == resource.RLIM_INFINITY or stack <= 0:
        stack = 8 * 2**20
    return int(stack) + _ARENA


def _status_bytes(field: str) -> int:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return 0


def _meminfo_available() -> int:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return _FALLBACK_MEMORY


@functools.cache
def _cgroup_dirs() -> tuple[tuple[str, str], ...]:
    """(hierarchy, directory) of this process's cgroups: ("", dir) for cgroup v2, the
    controllers for v1."""
    out: list[tuple[str, str]] = []
    try:
        with open("/proc/self/cgroup") as f:
            lines = f.read().splitlines()
    except OSError:
        return ()
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, path = parts
        if controllers == "":
            out.append(("", os.path.join("/sys/fs/cgroup", path.lstrip("/"))))
        else:
            for c in controllers.split(","):
                out.append((c, os.path.join("/sys/fs/cgroup", c, path.lstrip("/"))))
    # Only the hierarchies that hold limits norq reads.
    return tuple((h, d) for h, d in out if h in ("", "memory", "cpu", "cpuacct")
                 and os.path.isdir(d))


def _read(path: str) -> str | None:
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def _ancestors(directory: str):
    """The cgroup directory and those above it, up to the hierarchy's root: a limit set on a
    parent binds its children too."""
    d = os.path.normpath(directory)
    while d.startswith("/sys/fs/cgroup"):
        yield d
        if d == "/sys/fs/cgroup":
            return
        d = os.path.dirname(d)


def _cgroup_memory_left() -> int | None:
    best = None
    for hierarchy, directory in _cgroup_dirs():
        if hierarchy == "":
            names = ("memory.max", "memory.current")
        elif hierarchy == "memory":
            names = ("memory.limit_in_bytes", "memory.usage_in_bytes")
        else:
            continue
        for d in _ancestors(directory):
            limit = _read(os.path.join(d, names[0]))
            if limit is None or limit == "max" or not limit.isdigit():
                continue
            # cgroup v1 writes "no limit" as a huge number.
            if int(limit) >= 2**62:
                continue
            used = _read(os.path.join(d, names[1]))
            left = int(limit) - (int(used) if used and used.isdigit() else 0)
            best = left if best is None else min(best, left)
    return None if best is None else max(0, best)


def _cgroup_cpu_quota() -> float | None:
    best = None
    for hierarchy, directory in _cgroup_dirs():
        for d in _ancestors(directory):
            if hierarchy == "":
                text = _read(os.path.join(d, "cpu.max"))
                if not text:
                    continue
                quota, _, period = text.partition(" ")
                if quota == "max" or not quota.isdigit() or not period.isdigit():
                    continue
                cpus = int(quota) / max(int(period), 1)
            elif hierarchy in ("cpu", "cpuacct"):
                quota = _read(os.path.join(d, "cpu.cfs_quota_us"))
                period = _read(os.path.join(d, "cpu.cfs_period_us"))
                if not quota or not period or quota.startswith("-") or not period.isdigit():
                    continue
                cpus = int(quota) / max(int(period), 1)
            else:
                continue
            best = cpus if best is None else min(best, cpus)
    return best
