// Outcome: how a step, a stage or an image of a restore ended, as the daemon's
// classes decide on it. The status texts ("complete", "error", "cancel", "")
// are made from it only where the status document and the NAS see them.
#pragma once

#include <string>

enum class Outcome {
    None,    // not ended yet (a stage still running)
    Done,    // ended as it should
    Error,   // gave up on a failure
    Cancel,  // stopped by a cancel or a stop of the daemon
};

// "", "complete", "error" or "cancel".
const char* outcomeText(Outcome outcome);
// The text's outcome: "" is None, "complete" Done, "cancel" Cancel; any
// other text is a stage that gave up, an Error.
Outcome outcomeFromText(const std::string& text);
