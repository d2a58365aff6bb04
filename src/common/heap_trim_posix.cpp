// Linux (glibc): malloc_trim releases the free pages of every arena, not only the top of the main one.
#include <malloc.h>

#include "common/heap_trim.hpp"

namespace pricing {

void returnFreeHeapToSystem() { malloc_trim(0); }

}  // namespace pricing
