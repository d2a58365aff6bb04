#pragma once

namespace pricing {

// Gives the memory that the heap holds freed back to the system. A worker that built and dropped
// a large structure (an imported file's rows) otherwise leaves the process that much larger for
// good: the allocator keeps what it freed, split among its per-thread arenas, for the next use.
// Costs a walk over the free memory (milliseconds): for after rare, large work, not every request.
void returnFreeHeapToSystem();

}  // namespace pricing
