// Removal of what tests and benchmarks left in a data folder: saved scans of fixture folders,
// history entries and marks that name fixture paths, and digest-cache entries of fixture files.
//
// A test path is recognised by its text alone: with "/" read as "\" and lower-cased, it holds
// "\rs-quaymark-fixtures", "\rs-quaymark-testdata" or "\artifacts\fixtures" anywhere. Only four
// places are looked at: the saved indexes, "history.json", "tags.json" and "hash-cache.bin".
// A dry run changes nothing and reports exactly what a run with apply would remove. A file
// from which nothing is taken out is never rewritten, so its bytes stay as they were.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qmk::testdata {

/// What `clean` took out (or would take out) and what it left; lists in the order met.
struct Cleanup {
    std::vector<std::pair<std::string, std::string>> indexes_removed;  // (file name, root)
    std::vector<std::pair<std::string, std::string>> indexes_kept;
    std::vector<std::string> history_removed;  // "{kind} {first item's path}"
    size_t history_kept = 0;
    std::vector<std::string> tags_removed;  // the marks' paths
    size_t tags_kept = 0;
    size_t hash_entries_removed = 0;
    size_t hash_entries_kept = 0;
};

bool is_test_path(std::string_view path);

/// Cleans the data folder `data_dir`; without `apply` only reports. With `apply` the first
/// failure to delete a saved index or to write a file back ends the call with that error.
Result<Cleanup> clean(const std::string& data_dir, bool apply);

}  // namespace qmk::testdata
