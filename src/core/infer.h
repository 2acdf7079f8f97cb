// Two-class naive-Bayes inference of an attribute from the values that records hold.
//
// Rows are numbered across the parts of a column (the training rows, then the validation
// rows). A record is a set of rows that share a key; each row holds one value of the linked
// feature. A record scores, for each class c,
//     ln P(c) + sum over its distinct values v, in order of first occurrence, of count(v) * ln P(v | c)
// and is class 0 when its class-0 score is at least its class-1 score (a tie gives 0, a NaN
// on either side gives 1). Every step is linear in the number of rows.
#pragma once

#include "core/distinct.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::core {

// `size` elements of `kind` starting at `data`, `stride_bytes` apart.
struct RawColumn {
    const void* data = nullptr;
    std::int64_t size = 0;
    std::int64_t stride_bytes = 0;
    NumKind kind = NumKind::F64;
};

// Dense codes of the values of a column, numbered in order of first occurrence.
struct Codes {
    std::vector<std::int64_t> of_row;     // the code of every row
    std::vector<std::int64_t> first_row;  // for every code, the first row that holds it
    std::int64_t count() const { return static_cast<std::int64_t>(first_row.size()); }
};

// How NaN values are coded: all as one value, or each row apart (NaN equals nothing).
enum class NanCoding { Shared, Apart };

// Codes the rows of `parts` read one after another. Equal values share a code.
Codes code_values(const RawColumn* parts, std::size_t n_parts, NanCoding nan);

// The log-likelihoods of every value code under each class, and the two log priors.
struct LogModel {
    const double* log_lik0 = nullptr;
    const double* log_lik1 = nullptr;
    double log_prior0 = 0.0;
    double log_prior1 = 0.0;
};

// out[row] = the class of the row when every row is a record of its own.
void classify_rows(const std::int64_t* value_of_row, std::int64_t n_rows, std::int64_t n_values,
                   const LogModel& model, std::uint8_t* out);

// out[row] = the class of the row's record, every record judged on all its rows' values.
// Record codes run from 0 to n_records - 1 and value codes from 0 to n_values - 1.
void classify_records(const std::int64_t* value_of_row, const std::int64_t* record_of_row, std::int64_t n_rows,
                      std::int64_t n_values, std::int64_t n_records, const LogModel& model, std::uint8_t* out);

}  // namespace qv::core
