// Heap allocation of the core containers and pools, with one place to end
// the process when growth is impossible, and a seam through which tests make
// chosen allocations fail.
#ifndef VANDREL_CORE_CORE_ALLOC_H
#define VANDREL_CORE_CORE_ALLOC_H

#include <cstddef>

// malloc, unless a failure has been armed for this call (then null).
void* zarn_core_malloc(size_t bytes);
// Reports message through library_code_notify (flags 1, code 1) and ends
// the process with exit status 1.
[[noreturn]] void zarn_core_fatal_allocation(const char* message);
// Tests only: after the next `after` successful allocations, the following
// `failures` allocations fail; a negative `after` disarms. Not meant for
// use while other threads allocate through the core.
void zarn_core_fail_allocation_after(int after, int failures = 1);

#endif
