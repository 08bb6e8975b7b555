#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

// Unsigned number in decimal, or in hexadecimal with a 0x prefix, as the
// command line, fault rules and control lines accept them. A leading zero does
// not mean octal: serial numbers are often written with one.
inline bool parseUnsigned(const std::string &text, uint64_t max, uint64_t &value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || parsed > max)
        return false;
    value = parsed;
    return true;
}
