// Small text functions shared by the agent's handlers: counting, cutting
// and replacing inside texts of fixed buffers, blank-separated words.
//
// Every function that writes takes the size of its output buffer and never
// writes past it (a longer result is cut, always NUL-terminated).
// No state; any thread.
#pragma once

#include <cstddef>
#include <dirent.h>

namespace cpe {

// Number of c in text; -1 for nullptr.
int chrcount(const char* text, char c);
// Number of c before the first '<' (or the end); -1 for nullptr.
int strchrcount(const char* text, char c);
// The part of text before the first c into out; -1 when text is nullptr or
// holds no c.
int strleft(const char* text, char c, char* out, size_t size);
// Replaces the first occurrence of what in text (a buffer of size bytes) by
// with; the result is built in a working copy of 256 bytes and written back
// with at most size bytes. -1 when an argument is nullptr or what does not
// occur.
int strreplace(char* text, size_t size, const char* what, const char* with);
// As strreplace, but only an occurrence that starts the text or follows ','
// counts (later occurrences are tried when an earlier one does not).
int indexreplace(char* text, size_t size, const char* what, const char* with);
// A heap copy the caller frees; nullptr for nullptr.
char* str_dup(const char* text);
// The decimal text of value into out (12 bytes hold any);
// returns out, nullptr for a nullptr out.
char* itoa(int value, char* out);
// Sets count integers of array to -1; 0 for a nullptr array, else 1.
int clean_buffer(int* array, int count);
// Copies the characters at *cursor up to the next blank or the end into out,
// then moves *cursor past the blanks that follow. 0; 1 with the warning
// "value is NULL" for a nullptr out.
int get_one_value(const char** cursor, char* out, size_t size);
// Moves *cursor past one blank-delimited word and the blanks after it.
void skip_one_value(const char** cursor);
// Closes a directory stream; 1 for nullptr, else 0.
int close_dir(DIR* directory);

} // namespace cpe
