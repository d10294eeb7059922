// The two small JSON list files of the data folder that the desktop application keeps up
// ("history.json", "tags.json"): what their readers and writers share.
//
// Reading is strict and quiet: a file that cannot be read, is not one JSON document (a byte-order
// mark, trailing text), gives a known key twice or holds a value of the wrong type reads as
// nothing, and the callers turn that into an empty list. Keys a reader does not know are kept, in
// file order, beside the record they came with and written back after its known keys: the
// application may write newer fields, and rewriting a list must not drop them. An unknown key
// given twice does not spoil the file (a reader skips what it does not know); the first one is
// kept and the later ones dropped, at every level inside it too, so a rewrite never gives a key
// twice.
//
// Writing goes through a temporary file beside the target (the target's extension replaced by
// "json.tmp"), which is flushed and renamed over the target; the folder is flushed last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/json.hpp"
#include "platform/result.hpp"

namespace qmk::listfile {

/// The largest list file read; a larger one reads as nothing.
inline constexpr uint64_t MAX_FILE_BYTES = 64ull << 20;

/// The members of one JSON object, taken apart by key. A reader asks for each key it knows
/// (`take`); what is left over are the unknown members, in file order.
class Fields {
  public:
    /// Nothing when `v` is not an object.
    static std::optional<Fields> of(const json::Value& v);

    /// The value of `key`, removed from the leftovers; null pointer when absent. A key given
    /// twice spoils the record (see `rest`).
    const json::Value* take(std::string_view key);
    /// The members no `take` asked for, in file order, the first of each key only; nothing when
    /// a key that was taken is given twice.
    std::optional<json::Object> rest() const;

  private:
    const json::Object* obj_ = nullptr;
    std::string taken_;      // one byte per member: 1 once taken
    bool repeated_ = false;  // a taken key is given twice
};

/// An unsigned 64-bit integer written without fraction or exponent.
std::optional<uint64_t> as_u64(const json::Value& v);
std::optional<std::string> as_text(const json::Value& v);
std::optional<bool> as_bool(const json::Value& v);

/// The parsed document of the file at `path`, or nothing when it cannot be read or parsed.
std::optional<json::Value> read_document(const std::string& path);

/// The temporary file of a save: `path` with its extension replaced by "json.tmp".
std::string temp_path(const std::string& path);

/// Writes `root` as pretty JSON (two blanks per level, no final newline) through the temporary
/// file, creating the parent folders first.
Status write_document(const std::string& path, const json::Value& root);

/// Appends the members of `extra` to the object `obj`.
void append_members(json::Value& obj, const json::Object& extra);

}  // namespace qmk::listfile
