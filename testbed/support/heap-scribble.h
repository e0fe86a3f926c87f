// Fresh heap blocks that start full of non-zero bytes (calloc's excepted), as
// macOS's MallocScribble makes them: a test then sees bytes nobody wrote
// instead of the zeros a fresh page happens to hold.
#pragma once

namespace testbed {

// For the rest of the process. The address sanitizer fills new blocks
// itself (their first 4 KiB), which this leaves as it is.
void scribbleNewHeapBlocks();

}  // namespace testbed
