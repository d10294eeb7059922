// Arrays of millions of plain values: the tree's nodes, name bytes and size order.
//
// `bigarray::Array<T>` is a growable array of trivially copyable values with the part of
// std::vector's interface those arrays use, and one power more: `pin` moves the values into an
// address room (platform/pages.hpp) that holds `room()` values, so that up to there the array
// grows without ever moving. Memory for a pinned array is committed as it is used (`commit`):
// the first SMALL_BYTES lie on small pages, so that a small array takes little memory; the
// values start that far before a large-page boundary of the room, and from there on the room
// is committed in whole large pages (an eighth more than it has at a time, at least one), each
// taken with one page fault when first written.
//
// A pinned array lets several threads build it at once: each writes the values of its own range
// through `data()`, past `size()` but below `capacity()` (a range committed first, under the
// builder's own lock), and the builder declares them with `set_size` once every writer is done.
// Values so written need no other initialisation: the types held are implicit-lifetime types.
//
// Copies are plain heap arrays of the same values; a move keeps the room. An array that outgrows
// its room leaves it for the heap, as an unpinned one grows: by moving once to twice the size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/pages.hpp"

namespace qmk::bigarray {

template <typename T>
class Array {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static constexpr bool TEXT = std::is_same_v<T, char>;

  public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    /// Bytes of a pinned array's values on small pages, before its first large page.
    static constexpr std::size_t SMALL_BYTES = std::size_t{1} << 20;
    static constexpr std::size_t LARGE = platform::LARGE_PAGE_BYTES;

    Array() noexcept = default;
    Array(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
    Array(const T* first, const T* last) { assign(first, last); }
    explicit Array(std::string_view text) requires TEXT { assign(text); }
    Array(const Array& o) { assign(o.begin(), o.end()); }
    Array(Array&& o) noexcept { swap(o); }
    Array& operator=(const Array& o) {
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    Array& operator=(Array&& o) noexcept {
        Array(std::move(o)).swap(*this);
        return *this;
    }
    Array& operator=(std::initializer_list<T> values) {
        assign(values.begin(), values.end());
        return *this;
    }
    Array& operator=(std::string_view text) requires TEXT {
        assign(text);
        return *this;
    }
    ~Array() { release(); }

    void swap(Array& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(cap_, o.cap_);
        std::swap(room_, o.room_);
        std::swap(committed_, o.committed_);
    }

    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    /// Values that fit without growing: allocated, or committed in a room.
    std::size_t capacity() const { return cap_; }
    T* data() { return p_; }
    const T* data() const { return p_; }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    T* begin() { return p_; }
    T* end() { return p_ + n_; }
    const T* begin() const { return p_; }
    const T* end() const { return p_ + n_; }
    T& front() { return p_[0]; }
    const T& front() const { return p_[0]; }
    T& back() { return p_[n_ - 1]; }
    const T& back() const { return p_[n_ - 1]; }

    operator std::string_view() const requires TEXT { return {p_, n_}; }

    void reserve(std::size_t n) {
        if (n > cap_) grow_to(n);
    }
    void push_back(const T& v) {
        const T copy = v;  // `v` may lie in the storage that grows
        if (n_ == cap_) grow_to(next_capacity(n_ + 1));
        p_[n_++] = copy;
    }
    void pop_back() { --n_; }
    void clear() { n_ = 0; }
    void resize(std::size_t n, const T& v = T{}) {
        const T copy = v;
        if (n > cap_) grow_to(next_capacity(n));
        for (std::size_t i = n_; i < n; ++i) p_[i] = copy;
        n_ = n;
    }
    void assign(const T* first, const T* last) {
        n_ = 0;
        append(first, last);
    }
    void append(const T* first, const T* last) {
        const auto k = static_cast<std::size_t>(last - first);
        if (k == 0) return;
        if (k > cap_ - n_ && !(room_ != 0 && k <= room_ - n_)) {
            // To the heap, keeping the old storage until the copy is done: `first` may point
            // into it.
            Array grown;
            grown.grow_to(next_capacity(n_ + k));
            if (n_ != 0) std::memcpy(grown.p_, p_, n_ * sizeof(T));
            std::memcpy(grown.p_ + n_, first, k * sizeof(T));
            grown.n_ = n_ + k;
            swap(grown);
            return;
        }
        // Within the room the values stay where they are, and so does `first`.
        if (k > cap_ - n_ && !commit(n_ + k)) throw std::bad_alloc();
        std::memmove(p_ + n_, first, k * sizeof(T));
        n_ += k;
    }
    void assign(std::string_view text) requires TEXT {
        assign(text.data(), text.data() + text.size());
    }
    void append(std::string_view text) requires TEXT {
        append(text.data(), text.data() + text.size());
    }

    /// Moves the values into address room for `max` values; false, the array left as it was,
    /// when no room for its values can be had or committing them fails. Where the system refuses
    /// that much address space (a limit on it), the room is half the largest it grants, so that
    /// the rest of the process keeps some.
    bool pin(std::size_t max) {
        const std::size_t least = std::max<std::size_t>(n_, 1);
        std::size_t m = std::clamp<std::size_t>(max, least, (SIZE_MAX - LARGE) / sizeof(T) / 2);
        void* room = platform::reserve_room(room_bytes(m));
        if (room == nullptr) {
            while (room == nullptr && m > least) {
                m = std::max(m / 2, least);
                room = platform::reserve_room(room_bytes(m));
            }
            if (room != nullptr && m / 2 >= least) {
                platform::release_room(room, room_bytes(m));
                m /= 2;
                room = platform::reserve_room(room_bytes(m));
            }
            if (room == nullptr) return false;
        }
        Array pinned;
        pinned.p_ = reinterpret_cast<T*>(static_cast<char*>(room) + LEAD);
        pinned.room_ = m;
        pinned.committed_ = LEAD;
        if (!pinned.commit_to(LEAD + std::max(least * sizeof(T), SMALL_BYTES))) return false;
        if (n_ != 0) std::memcpy(pinned.p_, p_, n_ * sizeof(T));
        pinned.n_ = n_;
        swap(pinned);
        return true;
    }
    /// Values the address room holds; 0 when the array is not pinned.
    std::size_t room() const { return room_; }

    /// Gives back the room's address space past the values (what lies beyond the large page
    /// that holds the last of them), so that the rest of the process may have it; the array
    /// keeps its values where they are, and grows past its smaller room by leaving it.
    void fit_room() noexcept {
        if (room_ == 0) return;
        const std::size_t keep = room_bytes(std::max<std::size_t>(n_, 1));
        if (!platform::shrink_room(room_start(), room_bytes(room_), keep)) return;
        const std::size_t kept = (keep + LARGE - 1) / LARGE * LARGE;
        room_ = std::min(room_, (kept - LEAD) / sizeof(T));
        committed_ = std::min(committed_, room_bytes(room_));
        cap_ = (committed_ - LEAD) / sizeof(T);
    }

    /// Makes the room usable up to at least `n` values (`capacity()` at least `n`); false when
    /// `n` is beyond the room or the system has not the memory to promise.
    bool commit(std::size_t n) {
        if (n <= cap_) return true;
        if (n > room_) return false;
        const std::size_t ahead = std::max((committed_ - LEAD) / 8, LARGE);
        return commit_to(LEAD + std::max(n * sizeof(T), cap_ * sizeof(T) + ahead)) ||
               commit_to(LEAD + n * sizeof(T));
    }

    /// Declares the first `n` values (`n` at most `capacity()`) as written: those past the old
    /// size were written through `data()`.
    void set_size(std::size_t n) { n_ = n; }

    friend bool operator==(const Array& a, const Array& b) requires std::equality_comparable<T> {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const Array& a,
                           const std::vector<T>& b) requires std::equality_comparable<T> {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const Array& a, std::string_view b) requires TEXT {
        return std::string_view(a) == b;
    }

  private:
    std::size_t next_capacity(std::size_t n) const {
        return std::max({n, std::min(cap_ * 2, SIZE_MAX / sizeof(T)), std::size_t{8}});
    }

    // Room for `n` values: committed in the room when it holds them, else heap storage of
    // exactly `n` values that the values move to.
    void grow_to(std::size_t n) {
        if (room_ != 0 && n <= room_) {
            if (!commit(n)) throw std::bad_alloc();
            return;
        }
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        T* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
        if (n_ != 0) std::memcpy(fresh, p_, n_ * sizeof(T));
        const std::size_t kept = n_;
        release();
        p_ = fresh;
        n_ = kept;
        cap_ = n;
    }

    // The room's layout: LEAD bytes never used, then the values, so that the first SMALL_BYTES
    // of them end where the room's first large page ends.
    static constexpr std::size_t LEAD = LARGE - SMALL_BYTES;
    static std::size_t room_bytes(std::size_t values) { return LEAD + values * sizeof(T); }
    char* room_start() const { return reinterpret_cast<char*>(p_) - LEAD; }

    // Commits the room up to `end` bytes from its start: past the first large page, up to a
    // large-page boundary, so that every large page is committed whole and taken whole.
    bool commit_to(std::size_t end) {
        if (end > LARGE) end = (end + LARGE - 1) / LARGE * LARGE;
        end = std::min(end, room_bytes(room_));
        if (end <= committed_) return true;
        if (!platform::commit_room(room_start() + committed_, end - committed_)) return false;
        committed_ = end;
        cap_ = (end - LEAD) / sizeof(T);
        return true;
    }

    void release() {
        if (room_ != 0) {
            platform::release_room(room_start(), room_bytes(room_));
        } else {
            ::operator delete(p_);
        }
        p_ = nullptr;
        cap_ = 0;
        room_ = 0;
        committed_ = 0;
    }

    T* p_ = nullptr;
    std::size_t n_ = 0;
    std::size_t cap_ = 0;
    std::size_t room_ = 0;
    std::size_t committed_ = 0;  // bytes from the room's start committed (0 when not pinned)
};

}  // namespace qmk::bigarray
