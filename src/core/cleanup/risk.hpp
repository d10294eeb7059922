// How much care a cleanup rule's finds need before they are removed.
#pragma once

#include <cstdint>
#include <string_view>

namespace qmk::rules {

enum class Risk : uint8_t { Safe, Review, Risky };

/// "Safe", "Review" or "Risky", as the commands print them.
inline std::string_view risk_name(Risk risk) {
    switch (risk) {
        case Risk::Safe:
            return "Safe";
        case Risk::Review:
            return "Review";
        case Risk::Risky:
            return "Risky";
    }
    return "Safe";
}

}  // namespace qmk::rules
