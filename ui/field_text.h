// Text and position rules of the configuration window's value fields, free of any window
// system so that they build, are tested and are fuzzed on every target.
//
// Every function here is total: any byte sequence and any double are valid input, nothing is
// read outside the given text, nothing is written outside the given buffer, and the current C
// or C++ locale never changes a result (the host process may have set one with a comma as its
// decimal mark). Nothing throws.
#pragma once

#include <cstddef>
#include <string_view>

// Size of the text buffer of one value field, terminating NUL included: the edit fields are
// read with at most 31 characters, and a scaled value's text is written into this many bytes.
inline constexpr std::size_t kFieldTextSize = 32;

// Reads text with the C runtime's atoi rules:
//   - leading white space is skipped (space, \t, \n, \v, \f, \r: the "C" locale's set);
//   - an optional '+' or '-';
//   - decimal digits '0'-'9', as many as follow;
//   - reading stops at the first other byte (a NUL included) or at the end of the view;
//   - text without a digit in that place reads as 0.
// Where atoi's result would not fit an int (undefined in C), the result saturates at
// INT_MIN / INT_MAX instead.
int ParseIntegerText(std::string_view text);

// Reads text with the C runtime's atof rules, in the "C" locale whatever locale is set:
//   - leading white space as above, then an optional '+' or '-';
//   - a mantissa of decimal digits with at most one '.', holding at least one digit
//     ("5", "5.", ".5"); a '.' is the only decimal mark, a ',' ends the number;
//   - an optional exponent: 'e' or 'E', an optional sign and at least one digit; an 'e' not
//     followed that way is not part of the number ("1e" and "1e+" read as 1.0);
//   - reading stops at the first byte that does not fit; text without a mantissa reads as 0.0.
// The words "inf", "infinity" and "nan" and hexadecimal forms ("0x1p3") are not numbers under
// these rules: "inf" reads as 0.0, "0x10" as 0.0 (the '0' before the 'x').
// The result is the number correctly rounded to the nearest double. A number too large for a
// double reads as +/-infinity (as strtod gives HUGE_VAL), one too small as +/-0.0. A minus sign
// on zero gives -0.0.
double ParseDecimalText(std::string_view text);

// A scaled field's up-down position for a value: value × 100.0, truncated toward zero.
// A product beyond the int range, +infinity included, gives the nearest int limit; NaN,
// which has no nearest limit, gives position 0.
int ScaledValueToPosition(double value);

// A scaled field's value for an up-down position: position ÷ 100.0.
double ScaledPositionToValue(int position);

// Writes a scaled value's text into buffer[0 .. size-1], NUL-terminated; returns the number of
// characters before the NUL. Never writes at or past buffer[size]; with size 0 nothing is
// written and 0 is returned.
//   - A finite value is written as printf's "%.2f" would write it in the "C" locale (optional
//     '-', whole digits, '.', exactly two decimals, correctly rounded; -0.0 and small negative
//     values give "-0.00").
//   - A finite value whose "%.2f" text does not fit (with a 32-byte buffer: about 1e28 and
//     more in magnitude, 1e27 for negatives) is written as "%.2e" would ("1.50e+28"), so the
//     field still shows its size.
//   - +infinity is written "inf", -infinity "-inf", every NaN "nan".
//   - If even that form does not fit the buffer, the text is empty.
std::size_t FormatScaledValue(double value, char* buffer, std::size_t size);

// The field clamp: a position below `lower` becomes `lower`, else a position above `upper`
// becomes `upper`. The limits are used as given, in that order, even when lower > upper.
int ClampPosition(int position, int lower, int upper);

// An up-down's proposed position, iPos + iDelta. Saturates at the int limits instead of
// overflowing (the result is clamped to the field's range afterwards in any case).
int AddPositions(int position, int delta);
