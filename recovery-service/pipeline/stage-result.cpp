/*
 * Records how a stage ended in two independent places: the outcome in its context, the error code
 * in the process-wide restore result.
 */
#include "recovery-service/pipeline/stage-result.h"

#include "lib/protocol/pobject.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"

// With a null context the outcome is dropped, but a nonzero code is still stored.
void failStage(const std::shared_ptr<RecoveryContext>& context, Outcome outcome, int code) {
    if (context && outcome != Outcome::None) context->setOutcome(outcome);
    if (code != 0) {
        PObject result;
        result["error"]["code"] = code;
        result["restore_status"] = "error";
        RecoveryDataManager::getInstance().setRestoreResult(result);
    }
}
