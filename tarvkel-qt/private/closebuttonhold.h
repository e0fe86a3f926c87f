// The sheets' hold on their window's close button: the button is disabled by
// the first sheet that runs over a window and enabled again only when the
// last of them ends, so an inner sheet cannot give it back under an outer one.
#pragma once

#include <QWidget>

namespace tarvkel {

// Disables the close button of sheet's window when no other sheet holds it.
void holdCloseButton(QWidget* sheet, QWidget* window, void** platformSlot);
// Ends one hold on window; the last one enables the button again.
void releaseCloseButton(QWidget* sheet, QWidget* window, void** platformSlot);

}  // namespace tarvkel
