// Checks of the key order of JSON files the program writes (read with nlohmann's ordered_json,
// which keeps the order of the file).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qmk::testing {

/// An object's keys in the order of the file.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

/// Every object's keys are in ascending byte order, nested ones included; a failure names the
/// object by its path from the top (`where`).
inline void expect_sorted(const nlohmann::ordered_json& j, const std::string& where = "$") {
    if (j.is_object()) {
        auto k = keys_of(j);
        EXPECT_TRUE(std::is_sorted(k.begin(), k.end())) << where;
        for (auto it = j.begin(); it != j.end(); ++it)
            expect_sorted(it.value(), where + "." + it.key());
    } else if (j.is_array()) {
        for (size_t i = 0; i < j.size(); ++i)
            expect_sorted(j[i], where + "[" + std::to_string(i) + "]");
    }
}

}  // namespace qmk::testing
