// How a stage of the image reader reports its end to the restore engine.
#pragma once

#include <memory>

#include "recovery-service/state/outcome.h"

class RecoveryContext;

// Sets the context's outcome (unless None) and, with a code other than 0,
// stores the restore result {"error": {"code": code}, "restore_status": "error"}.
void failStage(const std::shared_ptr<RecoveryContext>& context, Outcome outcome, int code);
