// The dial plan of one profile: a brace-enclosed list of rules, e.g.
// "{ x+ | *x+ | *xx*x+ }", parsed into DialPlanSeg rules and matched against
// the digits a user dials.
//
// Life cycle (configuration manager): construct, put the plan text into
// `planText` (a new[] copy, e.g. from the text loader), call load() once with
// the profile's '#'-ends-dialling setting; on false the plan is discarded.
// After load() the plan is read-only; dialPlanEngine() may be called from any
// thread and holds the plan's lock for one whole match.
#pragma once

#include "DialPlanSeg.h"
#include "PMutex.h"

#include <string>

class DialPlan {
public:
    // Result bits of dialPlanEngine().
    enum {
        RESULT_COMPLETE = 1,    // a rule matched completely: dial the output
        RESULT_BLOCKED = 2,     // a prohibitive rule matched
        RESULT_REPETITIVE = 4,  // complete but may grow: wait for more or the time-out
        RESULT_PARTIAL = 8,     // a rule tried first could still grow into a match
        RESULT_NONE = 16,       // none of the above
    };

    // Looks up the paired FXO gateway port (1-8) of a port index, or 0 when
    // the port's account has no paired gateway. Installed once at start by the
    // configuration side; without one no port has a paired gateway.
    typedef int (*PairedFxoLookup)(int port);
    static void setPairedFxoLookup(PairedFxoLookup lookup);

    static char const* const DEFAULT_PLAN;  // "{ x+ | *x+ | *xx*x+ }"

    DialPlan();
    ~DialPlan();
    DialPlan(const DialPlan&) = delete;
    DialPlan& operator=(const DialPlan&) = delete;

    // Parses planText into rules. True when the whole text was accepted and
    // every rule compiled. Call once per plan.
    bool load(bool poundEndsDialling);

    // Why the last load() failed (the first problem found), empty after a
    // successful load. Not logged by load() itself.
    std::string const& getLoadError() const { return loadError; }

    // Matches count digits against the rules in order. out must hold
    // DialPlanSeg::OUTPUT_SIZE characters and is written only when the result
    // has RESULT_COMPLETE or RESULT_REPETITIVE; port is the port index 0-15
    // (for the '$P' placeholder); routeLine, when given, receives the route
    // line of the deciding rule (0 when none). Returns the result bits.
    int dialPlanEngine(char const* digits, int count, bool poundEndsDialling, char* out, int port,
                       int* routeLine);

    unsigned int getCallFeatureFlag() const { return callFeatureFlag; }

    // Building operations, used while loading.
    DialPlanSeg* newDialPlanSeg();
    void addDialPlanSeg();
    void setCallFeatureFlag();

    int getRuleCount() const { return ruleCount; }
    int getCapacity() const { return capacity; }
    DialPlanSeg const* getRule(int i) const { return rules[i]; }

    // The plan text, owned (allocated with new[], freed with delete[]).
    char* planText;

private:
    // Fills the port placeholder 'P' of a rule output; false when the port
    // has no single digit to put there.
    static bool fillPortPlaceholder(char* text, int port, bool usePairedFxo);

    PMutex lock;
    DialPlanSeg** rules;
    int ruleCount;
    int capacity;
    DialPlanSeg* building;  // the rule being built, not yet counted
    unsigned int callFeatureFlag;
    std::string loadError;
};
