/*
 * Turns the text of a dial plan into an ordered list of compiled rules and then matches dialled
 * digits against them. A recursive descent parser, created afresh in each load, walks the text and
 * translates each rule into regular-expression pieces and substitutions, which it hands to the
 * plan's building methods. A rule joins the list only once it has compiled, so its place in the
 * text is its priority. Matching tries the rules in that order under the plan's lock, fills in the
 * port placeholder and folds the outcomes into result bits.
 */
#include "DialPlan.h"

#include "Lock.h"
#include "dbgstream.h"

#include <cstdio>
#include <cstring>

// Three rules: digits alone, a star followed by digits, and a star, two digits, a star and more
// digits. The last becomes \*[0-9][0-9]\*[0-9]+ plus the end anchor.
char const* const DialPlan::DEFAULT_PLAN = "{ x+ | *x+ | *xx*x+ }";

namespace {

const int INITIAL_CAPACITY = 20;
const int CAPACITY_STEP = 20;
// Longest pattern text of an element group, end anchor included.
const size_t MAX_GROUP_TEXT = 150;
// Longest text between the brackets of a digit set.
const size_t MAX_SET_TEXT = 99;

// One pointer shared by all plans; null means no port is paired.
DialPlan::PairedFxoLookup pairedFxoLookup = nullptr;

// Parser of a plan text. One object per load, so loads of different plans
// never share working state.
//
//   plan       := '{' rule ( '|' rule )* '}'
//   rule       := [ '^' | 'L' [ '1'-'8' ] ':' ] ( element | substitution )+ [ 'T' ]
//   element    := key | '[' set_item+ ']' | 'x' | '\' '+' | '+' | '.'
//   set_item   := digit '-' digit | key | 'x' | '\' '+'
//   substitution := '<' ( key | '\' '+' )* '=' ( digit | '\' '+' | '#' | '*' | '$' ('P'|'p') )* '>'
//   key        := digit | '#' | '*'        digit := '0'-'9' | 'A'-'D' | 'a'-'d'
//
// Spaces are skipped everywhere; a byte above 127 ends the text.
class DialPlanParser {
public:
    // A null text is parsed as an empty one, so it fails at offset 0 on the missing '{' instead of
    // being dereferenced.
    DialPlanParser(DialPlan& plan, char const* text, bool poundEndsDialling)
        : plan(plan), text(text ? text : ""), pos(0), poundEndsDialling(poundEndsDialling), ok(true),
          groupOpen(false)
    {
    }

    // True when the text was accepted and every rule compiled; error() then
    // says why not.
    bool parse()
    {
        // Text left after the closing brace is an error too. The result is ok, not the value of
        // parsePlan(), because a rule that does not compile clears ok while the parse carries on.
        if (parsePlan() && peek() != END)
            syntaxError();
        return ok;
    }

    std::string const& error() const { return firstError; }

private:
    static const int END = -1;

    static bool isDigit(int c)
    {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd');
    }
    static bool isKey(int c) { return isDigit(c) || c == '#' || c == '*'; }
    static bool startsElement(int c) { return isKey(c) || c == '[' || c == 'x' || c == '\\' || c == '+' || c == '.'; }

    // Moves past spaces but not past the character it returns, and stays put at the terminator, so
    // it can be called repeatedly. Having skipped the spaces, pos is also the offset of that
    // character, which the error texts rely on.
    int peek()
    {
        while (text[pos] == ' ')
            pos++;
        unsigned char c = (unsigned char)text[pos];
        return (c == 0 || c > 127) ? END : c;
    }
    int next()
    {
        int c = peek();
        if (c != END)
            pos++;
        return c;
    }
    bool accept(int c)
    {
        if (peek() != c)
            return false;
        pos++;
        return true;
    }
    bool expect(int c)
    {
        if (accept(c))
            return true;
        syntaxError();
        return false;
    }

    // Keeps just the first problem; later ones are often consequences of it.
    void fail(std::string const& why)
    {
        if (ok)
            firstError = why;
        ok = false;
    }
    // A syntax error stops the parse.
    void syntaxError()
    {
        // This call must come before pos is printed, as it may still skip spaces. Control
        // characters such as a tab go to the hexadecimal form.
        int c = peek();
        char why[80];
        if (c == END)
            snprintf(why, sizeof why, "syntax error at offset %zu: unexpected end of text", pos);
        else if (c > ' ' && c < 127)
            snprintf(why, sizeof why, "syntax error at offset %zu: unexpected '%c'", pos, c);
        else
            snprintf(why, sizeof why, "syntax error at offset %zu: unexpected character 0x%02x", pos, c);
        fail(why);
    }

    // The star is escaped because a bare one would repeat the item before it; the other keys stand
    // for themselves in a pattern.
    static std::string keyPattern(int c) { return c == '*' ? std::string("\\*") : std::string(1, (char)c); }

    bool parsePlan()
    {
        if (!expect('{'))
            return false;
        do {
            if (!parseRule())
                return false;
        } while (accept('|'));
        if (!expect('}'))
            return false;
        // Done after the last rule, since the flags are gathered from the rules already in the
        // list.
        plan.setCallFeatureFlag();
        return true;
    }

    bool parseRule()
    {
        // The plan owns this object; seg only borrows it.
        seg = plan.newDialPlanSeg();
        ruleNumber++;
        groupOpen = false;
        group.clear();

        bool prohibitive = false;
        // 0 means no line was asked for, and the setter is then skipped. "L3:" gives 3 and a bare
        // "L:" gives 1, while "L9:" stops as a syntax error because ':' is expected where the 9
        // stands.
        int line = 0;
        if (accept('^')) {
            prohibitive = true;
        } else if (accept('L')) {
            int c = peek();
            if (c >= '1' && c <= '8') {
                next();
                line = c - '0';
            } else {
                line = 1;
            }
            if (!expect(':'))
                return false;
        }
        if (!parseSequence())
            return false;
        seg->setProhibitiveRule(prohibitive);
        if (line)
            seg->setCallRouteLine(line);
        // A closing T is consumed and changes nothing in the rule.
        accept('T');

        if (seg->compileRule())
            plan.addDialPlanSeg();
        else
            fail("rule " + std::to_string(ruleNumber) + " does not compile: " +
                 (seg->getCompileError() ? seg->getCompileError() : "unknown error"));
        // A compile failure still returns true so the remaining rules are parsed; the load fails
        // through ok.
        return true;
    }

    bool parseSequence()
    {
        // A rule needs at least one part, so an empty one as in "{ | x }" is refused here.
        int c = peek();
        if (!startsElement(c) && c != '<') {
            syntaxError();
            return false;
        }
        while (true) {
            c = peek();
            if (startsElement(c)) {
                if (!parseElement())
                    return false;
            } else if (c == '<') {
                if (!parseSubstitution())
                    return false;
            } else {
                break;
            }
        }
        // Only a group still open at the end of the rule gets the anchor. With '#' ending the
        // dialling, "x+" becomes [0-9]+[#]*$, which also accepts trailing pound keys; otherwise it
        // becomes [0-9]+$. A rule that ends in a substitution gets no anchor.
        if (groupOpen) {
            std::string anchor = poundEndsDialling ? "[#]*$" : "$";
            appendToGroup(anchor);
            closeGroup();
        }
        return true;
    }

    bool parseElement()
    {
        int c = next();
        std::string piece;
        bool repeat = false;
        if (isKey(c)) {
            piece = keyPattern(c);
        } else if (c == 'x') {
            piece = "[0-9]";
        } else if (c == '\\') {
            if (!expect('+'))
                return false;
            piece = "\\+";
        } else if (c == '+' || c == '.') {
            // Both signs mean one or more of the preceding element, so "x." and "x+" give the same
            // pattern.
            piece = "+";
            repeat = true;
        } else {  // '['
            std::string set;
            if (!parseSet(set))
                return false;
            if (set.size() > MAX_SET_TEXT) {
                // The text was well formed, so the parse goes on, but the load has already failed.
                fail("digit set longer than " + std::to_string(MAX_SET_TEXT) + " characters");
                set.clear();
            }
            piece = "[" + set + "]";
        }
        // Called for each element, so the last call of a rule tells whether its final element was
        // a repeat: true for "x+", false for "x+1".
        seg->setRepetitive(repeat);
        if (!groupOpen) {
            group.clear();
            groupOpen = true;
        }
        appendToGroup(piece);
        return true;
    }

    bool parseSet(std::string& set)
    {
        // The body runs before the test, so an empty set "[]" is a syntax error. A set that is
        // never closed ends the same way, because the end of the text matches none of the
        // branches. As an example, "[1-3x]" yields 1-30-9.
        do {
            int c = peek();
            if (isDigit(c)) {
                next();
                set += (char)c;
                if (accept('-')) {
                    int to = peek();
                    if (!isDigit(to)) {
                        syntaxError();
                        return false;
                    }
                    next();
                    set += '-';
                    set += (char)to;
                }
            } else if (c == '#' || c == '*') {
                next();
                set += keyPattern(c);
            } else if (c == 'x') {
                next();
                // No brackets of its own, since the text already goes between those of the set.
                set += "0-9";
            } else if (c == '\\') {
                next();
                if (!expect('+'))
                    return false;
                set += "\\+";
            } else {
                syntaxError();
                return false;
            }
        } while (peek() != ']');
        next();
        return true;
    }

    bool parseSubstitution()
    {
        next();  // '<'
        // The elements read so far must reach the rule before the substitution to keep the parts
        // in order. That group gets no anchor, as more of the rule follows.
        if (groupOpen)
            closeGroup();
        std::string match;
        std::string replacement;
        while (true) {
            int c = peek();
            if (isKey(c)) {
                next();
                match += keyPattern(c);
            } else if (c == '\\') {
                next();
                if (!expect('+'))
                    return false;
                match += "\\+";
            } else {
                break;
            }
        }
        if (!expect('='))
            return false;
        while (true) {
            int c = peek();
            if (isKey(c)) {
                next();
                // The replacement is output text, not a pattern, so a star is stored without an
                // escape.
                replacement += (char)c;
            } else if (c == '\\') {
                next();
                if (!expect('+'))
                    return false;
                replacement += '+';
            } else if (c == '$') {
                next();
                int p = peek();
                if (p != 'P' && p != 'p') {
                    syntaxError();
                    return false;
                }
                next();
                // P is not a key of the grammar, so in a replacement it can only come from the
                // placeholder. The port is not known until a match, when fillPortPlaceholder()
                // puts the digit in.
                replacement += 'P';
            } else {
                break;
            }
        }
        if (!expect('>'))
            return false;
        seg->setPattern(DialPlanSeg::EXPR_SUBSTITUTION, match.c_str(), replacement.c_str());
        return true;
    }

    // An element group never grows past MAX_GROUP_TEXT characters; a piece
    // that would make it longer is left out and fails the load.
    void appendToGroup(std::string const& piece)
    {
        // Exactly 150 characters still fit. The anchor counts as well, so the five characters of
        // [#]*$ leave 145 for the elements.
        if (group.size() + piece.size() > MAX_GROUP_TEXT) {
            fail("pattern of rule " + std::to_string(ruleNumber) + " longer than " +
                 std::to_string(MAX_GROUP_TEXT) + " characters");
            return;
        }
        group += piece;
    }

    void closeGroup()
    {
        seg->setPattern(DialPlanSeg::EXPR_PATTERN, group.c_str(), "");
        group.clear();
        groupOpen = false;
    }

    DialPlan& plan;
    char const* text;
    size_t pos;
    bool poundEndsDialling;
    bool ok;
    std::string firstError;

    // Not owned: the object belongs to the plan, both while it is being built and after it is
    // added.
    DialPlanSeg* seg = nullptr;  // the rule being built
    int ruleNumber = 0;          // 1 for the first rule of the text
    std::string group;           // pattern text of the open element group
    bool groupOpen;
};

}  // namespace

// The pointer is written without a lock, so it has to be installed before other threads start
// matching.
void DialPlan::setPairedFxoLookup(PairedFxoLookup lookup)
{
    pairedFxoLookup = lookup;
}

DialPlan::DialPlan()
    : planText(nullptr), rules(new DialPlanSeg*[INITIAL_CAPACITY]()), ruleCount(0), capacity(INITIAL_CAPACITY),
      building(nullptr), callFeatureFlag(0)
{
}

// Takes the plan text with it, so the caller must not free what it stored in planText.
DialPlan::~DialPlan()
{
    for (int i = 0; i < ruleCount; i++)
        delete rules[i];
    delete[] rules;
    delete building;
    delete[] planText;
}

// The '#' setting is built into the end anchors of the patterns here, so changing it for matching
// alone does not alter them.
bool DialPlan::load(bool poundEndsDialling)
{
    // A plan is loaded once; a second call starts again from an empty plan.
    for (int i = 0; i < ruleCount; i++) {
        delete rules[i];
        rules[i] = nullptr;
    }
    ruleCount = 0;
    // Must be cleared, because setCallFeatureFlag() only adds bits.
    callFeatureFlag = 0;
    loadError.clear();

    DialPlanParser parser(*this, planText, poundEndsDialling);
    bool ok = parser.parse();
    // Removes a rule that was cut off by a syntax error or did not compile. Rules finished before
    // the error remain in the list of a failed plan.
    delete building;
    building = nullptr;
    if (!ok)
        loadError = parser.error();
    return ok;
}

// The plan keeps ownership. Unless addDialPlanSeg() is called first, the next call deletes the
// returned object.
DialPlanSeg* DialPlan::newDialPlanSeg()
{
    // A rule that did not compile was never counted; it is dropped here.
    delete building;
    building = new DialPlanSeg();
    return building;
}

void DialPlan::addDialPlanSeg()
{
    if (!building)
        return;
    // There is always a free slot here, because the array grows right after it fills up: storing
    // the 20th rule brings ruleCount to 20 and enlarges the array to 40.
    rules[ruleCount++] = building;
    building = nullptr;
    if (ruleCount >= capacity) {
        DialPlanSeg** larger = new DialPlanSeg*[capacity + CAPACITY_STEP]();
        memcpy(larger, rules, sizeof(DialPlanSeg*) * capacity);
        delete[] rules;
        rules = larger;
        capacity += CAPACITY_STEP;
    }
}

void DialPlan::setCallFeatureFlag()
{
    for (int i = 0; i < ruleCount; i++)
        callFeatureFlag |= rules[i]->getCallFeatureFlag();
    QV_LOG(INFO, "DialPlan: callFeatureFlag = 0x" << std::hex << callFeatureFlag << std::dec);
}

// Works in place and keeps the length, replacing each 'P' with the same digit. Text without a
// placeholder succeeds for every port.
bool DialPlan::fillPortPlaceholder(char* text, int port, bool usePairedFxo)
{
    char* p = strchr(text, 'P');
    if (!p)
        return true;
    // Port indexes start at 0 and the digits at 1: port 0 gives '1' and port 8 gives '9', while
    // port 9 would need 10 and is refused. A paired gateway port, if there is one, takes the place
    // of this value.
    int value = port + 1;
    if (usePairedFxo && pairedFxoLookup) {
        int fxoPort = pairedFxoLookup(port);
        if (fxoPort)
            value = fxoPort;
    }
    // Only a single digit may stand in for the placeholder.
    if (value < 0 || value > 9)
        return false;
    for (; p; p = strchr(p + 1, 'P'))
        *p = (char)('0' + value);
    return true;
}

int DialPlan::dialPlanEngine(char const* digits, int count, bool poundEndsDialling, char* out, int port,
                             int* routeLine)
{
    int result = 0;
    int line = 0;
    if (digits && count >= 0) {
        Lock held(lock);
        // Rules write to this local buffer, so the caller's out stays untouched until a rule has
        // decided the match.
        char ruleOut[DialPlanSeg::OUTPUT_SIZE];
        for (int i = 0; i < ruleCount; i++) {
            int r = rules[i]->match(digits, count, ruleOut, poundEndsDialling);
            if (r == DialPlanSeg::MATCH_PARTIAL) {
                // The search goes on, so this bit can be combined with a later outcome: a partial
                // first rule and a complete second one give 8 | 1 = 9.
                result |= RESULT_PARTIAL;
                continue;
            }
            if (r == DialPlanSeg::MATCH_BLOCKED) {
                result |= RESULT_BLOCKED;
                // Ends the search without output, and line stays 0. Allowing rules placed earlier
                // in the plan have already had their chance.
                break;
            }
            if (r != DialPlanSeg::MATCH_COMPLETE && r != DialPlanSeg::MATCH_REPETITIVE_COMPLETE)
                continue;
            // The paired gateway port is used only for a complete match; a repetitive one gets the
            // plain port number.
            if (!fillPortPlaceholder(ruleOut, port, r == DialPlanSeg::MATCH_COMPLETE)) {
                // Treated like any other rule error: the next rule is tried.
                QV_LOG(WARNING, "DialPlan::dialPlanEngine: no single digit for the port placeholder of port "
                                    << port);
                continue;
            }
            if (out)
                memcpy(out, ruleOut, strlen(ruleOut) + 1);
            line = rules[i]->getCallRouteLine();
            result |= r == DialPlanSeg::MATCH_COMPLETE ? RESULT_COMPLETE : RESULT_REPETITIVE;
            break;
        }
    }
    // Also reached with null digits or a negative count, which skip the matching altogether.
    if (!(result & (RESULT_COMPLETE | RESULT_BLOCKED | RESULT_REPETITIVE | RESULT_PARTIAL)))
        result |= RESULT_NONE;
    if (routeLine)
        *routeLine = line;
    return result;
}
