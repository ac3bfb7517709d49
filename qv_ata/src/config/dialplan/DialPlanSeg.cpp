/*
 * Turns dialled digits into an output number by running a list of PCRE expressions over them, each
 * starting where the one before stopped. setPattern fills the list, compileRule compiles it, and
 * match and getCallFeatureFlag then read it through runExpr. Both need compiled expressions: match
 * answers MATCH_ERROR when it reaches an uncompiled one, and getCallFeatureFlag answers 0 when the
 * first has no code.
 */
#include "DialPlanSeg.h"

#include "Utils.h"
#include "dbgstream.h"

#include <cstring>

// The position is the bit number, so reordering changes the meaning of a flag: "*70" is entry 12
// and gives 0x1000.
const char callFeatureCodes[CALL_FEATURE_CODE_COUNT][4] = {
    "*02", "*16", "*17", "*18", "*19", "*30", "*31", "*47", "*50", "*51", "*67", "*69", "*70", "*71",
    "*72", "*73", "*74", "*78", "*79", "*82", "*87", "*90", "*91", "*92", "*93", "*03", "*23",
};

namespace {

// Anchored, with partial matching that still prefers a complete match.
const int EXEC_OPTIONS = PCRE_ANCHORED | PCRE_PARTIAL;
// Running out of workspace makes pcre_dfa_exec return a negative error, which match reports as
// MATCH_ERROR and getCallFeatureFlag takes as "code not claimed". The array in runExpr has this
// size, so no larger size may be passed to it.
const int MATCH_WORKSPACE = 60;
const int FLAG_WORKSPACE = 30;

// Appends length characters to out (holding used characters); false, with
// out unchanged, when the result would not fit in DialPlanSeg::OUTPUT_SIZE.
bool appendOutput(char* out, int& used, char const* text, int length)
{
    // One byte is kept for the NUL: with used at 70, nine more characters fit and ten are refused.
    if (length > DialPlanSeg::OUTPUT_SIZE - 1 - used)
        return false;
    memcpy(out + used, text, length);
    used += length;
    out[used] = '\0';
    return true;
}

}  // namespace

DialPlanSeg::DialPlanSeg() : exprCount(0), prohibitive(false), repetitive(false), callRouteLine(0), compileError(nullptr)
{
}

DialPlanSeg::~DialPlanSeg()
{
    for (int i = 0; i < exprCount; i++) {
        delete[] expr[i].pattern;
        if (expr[i].code)
            pcre_free(expr[i].code);
        delete[] expr[i].replacement;
    }
}

void DialPlanSeg::setPattern(ExprType type, char const* pattern, char const* replacement)
{
    if (exprCount >= MAX_EXPR) {
        QV_LOG(WARNING, "DialPlanSeg::setPattern: seg exceeds MAX_EXPR");
        return;
    }
    Expr& e = expr[exprCount];
    e.type = type;
    safe_strcpy(e.pattern, pattern ? pattern : "");
    safe_strcpy(e.replacement, replacement ? replacement : "");
    // Stays null until compileRule, which is how match recognises an uncompiled expression.
    e.code = nullptr;
    exprCount++;
}

bool DialPlanSeg::compileRule()
{
    for (int i = 0; i < exprCount; i++) {
        QV_LOG(INFO, "DialPlanSeg::compileRule: DialPlan compile " << expr[i].pattern);
        char const* error = nullptr;
        int errorOffset = 0;
        expr[i].code = pcre_compile(expr[i].pattern, 0, &error, &errorOffset, nullptr);
        if (!expr[i].code) {
            compileError = error;
            QV_LOG(WARNING, "DialPlanSeg::compileRule: DialPlan compile failed: " << (error ? error : ""));
            return false;
        }
    }
    return true;
}

int DialPlanSeg::runExpr(int i, char const* subject, int length, int workspaceSize, int& matchEnd) const
{
    // Room for one pair of offsets. pcre_dfa_exec stores the longest match first and returns 0 if
    // shorter ones did not fit, so 0 is a success too.
    int ovector[3] = {0, 0, 0};
    int workspace[MATCH_WORKSPACE];
    int rc = pcre_dfa_exec(expr[i].code, nullptr, subject, length, 0, EXEC_OPTIONS, ovector, 3, workspace,
                           workspaceSize);
    matchEnd = ovector[1];
    return rc;
}

unsigned int DialPlanSeg::getCallFeatureFlag() const
{
    if (exprCount == 0 || !expr[0].code)
        return 0;
    char const* first = expr[0].pattern;
    if (strlen(first) < 4)
        return 0;
    // The default rules "*x+" and "*xx*x+" leave every star code alone.
    static char const* const exempt[] = {"\\*[0-9]+", "\\*[0-9][0-9]\\*[0-9]+"};
    for (char const* prefix : exempt) {
        if (strncmp(first, prefix, strlen(prefix)) == 0)
            return 0;
    }
    unsigned int flag = 0;
    for (int i = 0; i < CALL_FEATURE_CODE_COUNT; i++) {
        int end = 0;
        int rc = runExpr(0, callFeatureCodes[i], 3, FLAG_WORKSPACE, end);
        // A code is claimed if it matches whole or could continue: \*70[0-9]+ is partial on "*70"
        // and sets its bit, while \*[67] covers only two of its characters and does not.
        if ((rc >= 0 && end == 3) || rc == PCRE_ERROR_PARTIAL)
            flag |= 1u << i;
    }
    return flag;
}

int DialPlanSeg::match(char const* digits, int count, char* out, bool poundEndsDialling) const
{
    int used = 0;
    out[0] = '\0';
    if (exprCount == 0)
        return MATCH_NONE;
    int pos = 0;
    int remaining = count;
    int lastUsed = -1;

    // Each expression takes its longest match and never gives digits back: [0-9]+ followed by 5
    // consumes all of "125", and the rule stays partial.
    for (int j = 0; j < exprCount; j++) {
        if (!expr[j].code)
            return MATCH_ERROR;
        int end = 0;
        int rc = runExpr(j, digits + pos, remaining, MATCH_WORKSPACE, end);
        if (rc == PCRE_ERROR_PARTIAL)
            return MATCH_PARTIAL;
        if (rc == PCRE_ERROR_NOMATCH)
            return MATCH_NONE;
        if (rc < 0)
            return MATCH_ERROR;
        // An empty replacement drops the matched digits: 9 replaced by nothing, then [0-9]{4},
        // turns "91234" into "1234".
        bool fits = expr[j].type == EXPR_SUBSTITUTION
                        ? appendOutput(out, used, expr[j].replacement, (int)strlen(expr[j].replacement))
                        : appendOutput(out, used, digits + pos, end);
        if (!fits) {
            QV_LOG(WARNING, "DialPlanSeg::match: output exceeds " << OUTPUT_SIZE - 1 << " characters");
            return MATCH_ERROR;
        }
        pos += end;
        remaining -= end;
        lastUsed = j;
        if (remaining == 0)
            break;
    }

    // Digits can be left over only after every expression has matched, because the loop breaks
    // early only when none remain.
    if (remaining > 0) {
        if (!((digits[pos] == '#' && poundEndsDialling) || repetitive))
            return MATCH_TOO_LONG;
        if (!appendOutput(out, used, digits + pos, remaining)) {
            QV_LOG(WARNING, "DialPlanSeg::match: output exceeds " << OUTPUT_SIZE - 1 << " characters");
            return MATCH_ERROR;
        }
    }
    // Tested before prohibitive, so a blocking rule does not block until its last expression has
    // matched.
    if (lastUsed < exprCount - 1)
        return MATCH_PARTIAL;
    if (prohibitive)
        return MATCH_BLOCKED;
    bool endsWithPound = count > 0 && digits[count - 1] == '#' && poundEndsDialling;
    if (repetitive && !endsWithPound)
        return MATCH_REPETITIVE_COMPLETE;
    // For a four-digit pattern, "1234#" had its "#" appended as a leftover; cutting the last
    // character leaves "1234".
    if (endsWithPound && used > 0)
        out[used - 1] = '\0';
    return MATCH_COMPLETE;
}
