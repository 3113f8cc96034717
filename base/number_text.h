// Numbers read from and written as text the same way whatever the user's locale:
// a decimal comma must never reach an identity, a reading or a file.
#pragma once

#include <cstdarg>
#include <string>

// strtod in the C locale: leading white space, sign, digits, point, exponent,
// hexadecimal forms, inf, infinity and nan.
double cStrtod(const char* text, char** end);

// strtol in the C locale.
long cStrtol(const char* text, char** end, int base);

// snprintf in the C locale; returns what snprintf returns.
int cSnprintf(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The formatted text as a string, in the C locale.
std::string cFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
