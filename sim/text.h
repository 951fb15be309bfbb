// The machine file's text rules shared by its parsers.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace sim {

// Keys and named values are matched in any case.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace sim
