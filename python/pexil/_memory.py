"""Memory the reading and encoding of a table freed, given back to the system.

Reading a data frame's categories makes a string object per value, and the
encoding's temporaries come and go; once freed, the C library's allocator
keeps much of that memory for later requests instead of returning it, so
that a fit's peak would count it beside the core's own arrays (half a
training matrix more, measured on 100,000 x 20 with two categorical
columns). Where the C library can trim its heap (glibc's ``malloc_trim``),
the estimator asks it to before the core fits; elsewhere nothing is done.
"""

import ctypes
import ctypes.util
import functools
import sys


@functools.cache
def _heap_trimmer():
    """glibc's malloc_trim, or None where there is none."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        trim = libc.malloc_trim
    except (OSError, AttributeError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return trim


def release_freed_memory():
    """Return the allocator's free memory to the system, where it can."""
    trim = _heap_trimmer()
    if trim is not None:
        trim(0)
