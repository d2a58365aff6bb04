// Windows: the C runtime's heap gives back the pages it no longer uses.
#include <malloc.h>

#include "common/heap_trim.hpp"

namespace pricing {

void returnFreeHeapToSystem() { _heapmin(); }

}  // namespace pricing
