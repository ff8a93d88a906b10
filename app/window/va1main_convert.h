// The window's text-to-number conversions and number texts. Every one of
// them uses '.' as the decimal separator, whatever the locale.
#pragma once

#include <cstdint>
#include <string>

// A whole 32-bit integer: optional blanks around it (as text_to_float
// takes them), an optional sign and decimal digits. False (and *value
// unchanged) for any other text, including one out of the 32-bit range.
bool text_to_integer(const std::string &text, int32_t *value);

// A finite real number: optional blanks around it, an optional sign, digits
// with at most one '.', an optional exponent. False (and *value unchanged)
// for any other text; infinities, "nan" and numbers out of range are
// refused, since no setting of the window has a meaning for them.
bool text_to_float(const std::string &text, double *value);

// The default text of a real number: up to 15 significant digits, without
// trailing zeros ("0", "1000015.5").
std::string float_text(double value);

// Fixed notation with `decimals` digits after the '.'.
std::string fixed_text(double value, int decimals);

// The speed display: " " + s + "%", s with 0 decimals above 10, 1 above 1,
// 2 above 0.1 and 3 otherwise.
std::string speed_text(double percent);

// s = simulated microseconds per wall-clock day, as a percentage of real
// time: (sim_delta x 10^-6 / 86400) / wall_delta_days x 100.
double speed_percent(double sim_delta_us, double wall_delta_days);

// The burst-size rule: v x b taken as an unsigned 32-bit number above 1000
// gives 1000 / b (so a negative entry gives 1000). With b = 0 the product
// is 0 and v stays.
uint32_t burst_size_rule(int32_t value, uint32_t bits_per_injection);
// The cap alone (start-up): v above 1000 as an unsigned number gives 1000.
uint32_t burst_size_cap(int32_t value);

// The speed slider: (1000 - position)^5 / 10^12 milliseconds per pass.
double step_length_ms(int position);
