// How a stage of the image reader reports its end to the restore engine.
#pragma once

#include <memory>
#include <string>

class RecoveryContext;

// Sets the context's status and, with a code, stores the restore result
// {"error": {"code": code}, "restore_status": "error"}.
void failStage(const std::shared_ptr<RecoveryContext>& context, const std::string& status, int code);
