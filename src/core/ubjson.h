// The structure of a UBJSON document (Universal Binary JSON), as XGBoost writes a model:
// every value is one of its types, every length and count fits in the bytes that follow,
// containers nest at most a bounded depth, and the document ends exactly at its last byte.
// The check decodes nothing; it guarantees that a parser can follow the bytes, and only a
// document that passed it can be read (UbjsonReader), without copying it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::core {

inline constexpr int UBJSON_MAX_DEPTH = 128;

// An empty string when `data` is one well-formed UBJSON value, else what is wrong and where.
std::string check_ubjson(std::string_view data);

// A value of a document: its type marker and where what follows the marker starts. The items
// of a typed container have no marker of their own and carry the container's item type.
struct UbjsonValue {
    char type = 'Z';
    std::size_t at = 0;
};

class UbjsonReader {
public:
    // A reader of `document` when check_ubjson accepts it, else nothing and `problem` says why.
    static std::optional<UbjsonReader> open(std::string_view document, std::string& problem);

    UbjsonValue root() const { return {d_[0], 1}; }
    // An integer (i, U, I, l, L), else nothing.
    std::optional<std::int64_t> integer(UbjsonValue v) const;
    // A text (S), else nothing.
    std::optional<std::string_view> text(UbjsonValue v) const;
    // The number of items of an array, else nothing.
    std::optional<std::uint64_t> count(UbjsonValue v) const;
    // The items of an array when every one is an integer, else nothing.
    std::optional<std::vector<std::int64_t>> integers(UbjsonValue v) const;

    // The members of an object (with their keys) or the items of an array (with empty keys),
    // one after another.
    class Items {
    public:
        bool next(std::string_view& key, UbjsonValue& value);

    private:
        friend class UbjsonReader;
        Items(const UbjsonReader& reader, UbjsonValue container);
        const UbjsonReader* r_;
        bool object_;
        std::optional<char> type_;            // the items' type, in a typed container
        std::optional<std::uint64_t> count_;  // their number, in a counted container
        std::uint64_t done_ = 0;
        std::size_t p_;
    };
    Items items(UbjsonValue container) const { return Items(*this, container); }

private:
    explicit UbjsonReader(std::string_view document) : d_(document) {}
    // The position just after a value.
    std::size_t end_of(UbjsonValue v) const;
    // A length or count (an integer marker and its bytes) at `p`, which it moves past them.
    std::uint64_t length_at(std::size_t& p) const;

    std::string_view d_;
    // Where the containers that take at least 1/64 of the document end (at most 64 on each
    // level of nesting): the members of an object that a reader looks into one after
    // another are then passed over without walking them again.
    mutable std::unordered_map<std::size_t, std::size_t> ends_;
};

}  // namespace qv::core
