#include "testbed/support/heap-scribble.h"

#include <malloc.h>

namespace testbed {

void scribbleNewHeapBlocks() {
    // New blocks get the complement of this byte (0xa5), freed ones the byte.
    mallopt(M_PERTURB, 0x5a);
}

}  // namespace testbed
