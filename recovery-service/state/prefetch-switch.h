// The restore's prefetch switch: prefetching is off while anything (a
// dangling link included) exists at the working space's "disablePrefetch".
#pragma once

bool isPrefetchEnabled();
