/* A module that needs libgcc's 64-bit division, which the chip build refuses. */
long long average(long long total, long long count) { return total / count; }
