// Change-journal records from untrusted bytes, three ways: parsed as one
// reply, read as a whole journal stream (with a sparse hole, reply by reply)
// and searched as an index node. Every read must end and move forward; the
// parsed records, pointed at a small tree, are replayed and the tree's
// totals and size order must still be right.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "../tests/support/tree_builder.hpp"
#include "core/ntfs/usn.hpp"
#include "core/ntfs/usn_journal.hpp"

namespace {

using namespace qmk;

class MemJournal final : public usn::JournalStream {
  public:
    std::span<const std::byte> bytes;
    uint64_t hole = 0;
    uint64_t size() const override { return bytes.size(); }
    uint64_t skip_hole(uint64_t pos) const override { return pos < hole ? hole : pos; }
    Status read(uint64_t pos, std::span<std::byte> out) override {
        std::fill(out.begin(), out.end(), std::byte{0});
        for (size_t i = 0; i < out.size() && pos + i < bytes.size(); ++i)
            if (pos + i >= hole) out[i] = bytes[pos + i];
        return {};
    }
};

/// Root (record 5) with folders 40..43 and files 44..51.
Tree small_tree() {
    Tree t = std::move(*Tree::with_root("C:\\F", tree::flag::DIR, 0));
    t.frns = {5};
    t.finish();
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t id = t.insert(0, "d" + std::to_string(i), true, 0, 0, 0);
        t.frns[id] = 40 + i;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t folder = *t.find_path("C:\\F\\d" + std::to_string(i % 4));
        const uint32_t id = t.insert(folder, "f" + std::to_string(i), false, 100 * i, 100 * i, i);
        t.frns[id] = 44 + i;
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);

    uint64_t malformed = 0;
    auto changes = usn::parse_usn_records(bytes, &malformed);
    if (changes.size() * usn::MIN_RECORD_BYTES > size) std::abort();

    MemJournal j;
    j.bytes = bytes;
    j.hole = size > 0 ? (std::to_integer<uint64_t>(bytes[0]) * 64) % (size + 1) : 0;
    std::vector<std::byte> reply(usn::REPLY_BYTES);
    int64_t pos = 0;
    uint64_t skipped = 0, records = 0;
    for (size_t guard = 0;; ++guard) {
        if (guard > size + 2) std::abort();  // every reply must move on
        auto n = usn::read_reply(j, pos, reply, skipped);
        if (!n || *n > reply.size()) std::abort();
        if (*n < 9) break;
        int64_t next;
        std::memcpy(&next, reply.data(), 8);
        if (next <= pos || static_cast<uint64_t>(next) > size) std::abort();
        pos = next;
        records += usn::parse_usn_records(std::span(reply).subspan(8, *n - 8)).size();
    }
    (void)records;
    (void)usn::find_index_entry(bytes, u"$UsnJrnl");

    // Point the records at the small tree and replay them.
    for (usn::Change& c : changes) {
        c.file = c.file % 7 == 0 ? 5 : 40 + c.file % 14;
        c.parent = c.parent % 7 == 0 ? 5 : 40 + c.parent % 14;
    }
    Tree t = small_tree();
    const auto stats =
        usn::apply(t, changes, [](const std::string& p) -> std::optional<usn::FileMeta> {
            if (p.size() % 3 == 0) return std::nullopt;
            return usn::FileMeta{p.size() * 10, p.size() * 10, 1};
        });
    if (stats.records != changes.size()) std::abort();
    if (!t.check()) std::abort();
    if (!testing::check_totals(t).empty()) std::abort();
    Tree fresh = t;
    fresh.reorder();
    if (fresh.order != t.order) std::abort();
    return 0;
}
