// The structure of a UBJSON document (Universal Binary JSON), as XGBoost writes a model:
// every value is one of its types, every length and count fits in the bytes that follow,
// containers nest at most a bounded depth, and the document ends exactly at its last byte.
// Nothing is decoded; the check only guarantees that a parser can follow the bytes.
#pragma once

#include <string>
#include <string_view>

namespace qv::core {

inline constexpr int UBJSON_MAX_DEPTH = 128;

// An empty string when `data` is one well-formed UBJSON value, else what is wrong and where.
std::string check_ubjson(std::string_view data);

}  // namespace qv::core
