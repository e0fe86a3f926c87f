/*
 * Converts between Outcome and its status text; the four enumerators survive a round trip, while
 * unknown text such as "failed" comes back as "error".
 */
#include "recovery-service/state/outcome.h"

const char* outcomeText(Outcome outcome) {
    switch (outcome) {
        case Outcome::None:
            return "";
        case Outcome::Done:
            return "complete";
        case Outcome::Error:
            return "error";
        case Outcome::Cancel:
            return "cancel";
    }
    // Reached for a value outside the enumerators, such as a cast integer, which then reads as a
    // failure.
    return "error";
}

Outcome outcomeFromText(const std::string& text) {
    if (text.empty()) return Outcome::None;
    if (text == "complete") return Outcome::Done;
    if (text == "cancel") return Outcome::Cancel;
    return Outcome::Error;
}
