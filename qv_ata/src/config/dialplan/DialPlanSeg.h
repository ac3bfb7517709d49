// One rule of a dial plan: up to nine expressions (patterns and
// substitutions) compiled with PCRE, plus the rule's flags.
//
// A rule is built by the dial-plan loader (DialPlan::load) through the
// setters below, compiled once with compileRule() and from then on only read.
// match() uses nothing but the caller's stack, so several threads may match
// the same rule at once; DialPlan serialises them anyway under its lock.
#pragma once

#include <pcre.h>

// The star codes that a dial plan may take over. Entry i is bit i of a plan's
// call-feature flag: while that bit is set, the code is dialled through the
// plan like any other digits. Each entry is three characters and a NUL.
static const int CALL_FEATURE_CODE_COUNT = 27;
extern const char callFeatureCodes[CALL_FEATURE_CODE_COUNT][4];

class DialPlanSeg {
public:
    enum ExprType {
        EXPR_PATTERN = 0,       // matched digits are copied to the output
        EXPR_SUBSTITUTION = 1,  // matched digits are replaced by the replacement text
    };

    // Rule results of match().
    enum MatchResult {
        MATCH_NONE = 0,                 // an expression did not match
        MATCH_COMPLETE = 1,             // every expression matched; the number is complete
        MATCH_BLOCKED = 2,              // a prohibitive rule matched completely
        MATCH_REPETITIVE_COMPLETE = 3,  // complete, and the rule may still grow
        MATCH_PARTIAL = 4,              // the digits so far can still grow into a match
        MATCH_TOO_LONG = 5,             // every expression matched but digits are left over
        MATCH_ERROR = 7,                // PCRE failed, or the output would not fit
    };

    static const int MAX_EXPR = 9;
    // Size of a rule's output buffer: 79 characters and the terminating NUL.
    static const int OUTPUT_SIZE = 80;

    DialPlanSeg();
    ~DialPlanSeg();
    DialPlanSeg(const DialPlanSeg&) = delete;
    DialPlanSeg& operator=(const DialPlanSeg&) = delete;

    // Appends an expression (both texts are copied; a null replacement is
    // empty). A tenth and every further expression is logged and dropped.
    void setPattern(ExprType type, char const* pattern, char const* replacement);
    void setProhibitiveRule(bool on) { prohibitive = on; }
    void setRepetitive(bool on) { repetitive = on; }
    void setCallRouteLine(int line) { callRouteLine = line; }

    // Compiles every expression in order; false at the first that does not
    // compile (logged, later ones stay uncompiled; getCompileError() says why).
    bool compileRule();
    char const* getCompileError() const { return compileError; }

    // The star codes this rule takes over (bit i = callFeatureCodes[i]),
    // judged from its first expression. 0 when the rule is not compiled.
    unsigned int getCallFeatureFlag() const;

    // Matches count digits. On MATCH_COMPLETE and MATCH_REPETITIVE_COMPLETE
    // out (OUTPUT_SIZE chars) holds the rule's output, NUL-terminated; on
    // other results its contents are unspecified. An output that would need
    // more than OUTPUT_SIZE - 1 characters gives MATCH_ERROR.
    int match(char const* digits, int count, char* out, bool poundEndsDialling) const;

    int getExprCount() const { return exprCount; }
    ExprType getExprType(int i) const { return expr[i].type; }
    char const* getPatternText(int i) const { return expr[i].pattern; }
    char const* getReplacement(int i) const { return expr[i].replacement; }
    bool isProhibitive() const { return prohibitive; }
    bool isRepetitive() const { return repetitive; }
    int getCallRouteLine() const { return callRouteLine; }

private:
    struct Expr {
        ExprType type = EXPR_PATTERN;
        char* pattern = nullptr;      // new[]
        pcre* code = nullptr;         // released with pcre_free
        char* replacement = nullptr;  // new[]
    };

    // Runs expression i anchored with partial matching on subject; returns
    // pcre_dfa_exec's result and the end of the longest match in matchEnd.
    int runExpr(int i, char const* subject, int length, int workspaceSize, int& matchEnd) const;

    int exprCount;
    Expr expr[MAX_EXPR + 1];
    bool prohibitive;
    bool repetitive;
    int callRouteLine;
    char const* compileError;  // PCRE's static message, or null
};
