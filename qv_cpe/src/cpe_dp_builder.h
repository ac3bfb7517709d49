// The data model file and the tree built from it.
//
// The file (text, one declaration per line) names every object and
// parameter the agent offers. Each data line is a row of fields, each ended
// by ';' (text after the last ';' is no field; an empty field is absent):
//
//   0 name       object: full path ("Device.Services.VoiceService.{i}.", a
//                table ends in "{i}"); parameter: its own name
//   1 type       "object", or the parameter's xsi:type
//   2 access     "w" writable, "s" special (set only by the engine and the
//                agent), else read-only
//   3 flag       one extra node flag by name (CWMP_PATTERN_ACTIVENOTIF, ...)
//   5 validator  StringValidator, ASCIIValidator, UrlValidator,
//                IntValidator, UIntValidator, IpValidator,
//                Tr69BooleanValidator, MacValidator, StringEnumValidator
//   6 rule       string(N), [set], int[min:max], unsignedInt[min:max], or
//                the allowed values
//   7 confidential "true"
//   8-11 handlers  getter, setter; or a table's exists, instance number,
//                add, delete; or a fixed instance count
//   12 notification default "no", "passive", "active"
//   13 "T": no notification; 14 "T": a change needs a reboot
//   15 data flags (decimal); 16 value: configuration key(s) or a fixed value
//   17 hardware rule; 18 OEM rule (which models and OEMs the line is for)
//
// The first line beginning with 'n' or 'N' is a header. A parameter line
// joins the nearest object line above it that was taken. Lines are at most
// 1023 characters (longer ones are read in pieces), fields at most 511, at
// most 20 fields per line. With an OEM id other than 0 the first
// "X_QUORVANTEL_" of a name becomes "X_<OEM name>_".
//
// Handler names bind through the agent's compiled table (cpe_data.h); a
// name the table does not hold for the field's kind binds nothing. A line
// without type builds nothing (logged), nor does a parameter whose key list
// is shorter than its setter writes (cpe_setter_key_count; logged with its
// line number). The reader never fails on bad input;
// a file that builds no node gives no tree.
//
// Single-threaded: runs once at start on the main thread.
#pragma once

#include "cwmp/patterns.h"

#include <cstdint>
#include <cstdio>

namespace cpe {

// The agent's data flags kept in each node's data_flags.
enum cpe_data_flags : uint32_t {
    CPE_DATA_PVALUE = 0x2,        // the value text names configuration keys
    CPE_DATA_NEEDREBOOT = 0x40,   // a successful set requires a reboot
    CPE_DATA_NONOTIF = 0x100,
    CPE_DATA_DEFAULT_OFF = 0x400,
    CPE_DATA_DEFAULT_ACTIVE = 0x800,
    CPE_DATA_DEFAULT_PASSIVE = 0x1000,
};

// Field positions of a data line.
enum cpe_dm_field {
    CPE_DM_NAME = 0,
    CPE_DM_TYPE = 1,
    CPE_DM_ACCESS = 2,
    CPE_DM_PATTERN_FLAG = 3,
    CPE_DM_VALIDATOR = 5,
    CPE_DM_VALIDATOR_RULE = 6,
    CPE_DM_CONFIDENTIAL = 7,
    CPE_DM_HANDLER1 = 8,
    CPE_DM_HANDLER2 = 9,
    CPE_DM_HANDLER3 = 10,
    CPE_DM_HANDLER4 = 11,
    CPE_DM_NOTIFICATION = 12,
    CPE_DM_NO_NOTIFICATION = 13,
    CPE_DM_NEED_REBOOT = 14,
    CPE_DM_DATA_FLAGS = 15,
    CPE_DM_VALUE = 16,
    CPE_DM_HARDWARE_RULE = 17,
    CPE_DM_OEM_RULE = 18,
    CPE_DM_FIELDS = 20,
};

constexpr int CPE_DM_LINE_MAX = 1023;
constexpr int CPE_DM_FIELD_MAX = 511;

// Identifies the device (cpe_dp_get_info, cpe_data.h), reads the file and
// gives the committed tree, or nullptr ("DP error").
cwmp::pattern_tree* cpe_dp_build(const char* path);
// Reads a data model file with the identity already set; the tree or
// nullptr.
cwmp::pattern_tree* cpe_dp_read(FILE* file);

// 1 when rule applies to current (model or OEM name), else 0.
int rule_parser(const char* rule, const char* current);
int parse_hardware(const char* rule);
int parse_oem(const char* rule);
// 1 when both rules apply to the running device.
int is_ommit_line(const char* hardware_rule, const char* oem_rule);

// Links every "...NumberOfEntries" counter to the table it counts.
void fill_pid_for_counters(cwmp::pattern_tree* tree);

} // namespace cpe
