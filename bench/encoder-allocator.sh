# Sourced by the benchmarks that run vostrel themselves, so that it runs as the program starts it:
# with the allocator settings of encoder/EncoderProcess.cpp (keep the two the same), unless the
# caller set GLIBC_TUNABLES.
encoder_allocator=${GLIBC_TUNABLES-glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456}
