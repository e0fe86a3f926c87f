// The wizard's pages, registered with the frame by id before it is built.
#pragma once

namespace wizardapp {

// Gives the frame a factory for every page, prerequisite pages and the
// container mapping page included.
void registerPages();

}  // namespace wizardapp
