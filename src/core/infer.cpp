/*
 * Codes column values densely and picks one of two classes per row from a log model. code_values
 * walks the parts in order with one global row counter, coding non-NaN keys through a KeyIndex and
 * NaNs by the chosen NanCoding. classify_rows decides once per value; classify_records groups rows
 * by record with a counting sort and then sums count-weighted log-likelihoods over each record's
 * distinct values.
 */
#include "core/infer.h"

#include "core/numeric_key.h"

namespace qv::core {

namespace {

std::uint8_t decide(double score0, double score1) { return score0 >= score1 ? 0 : 1; }

}  // namespace

Codes code_values(const RawColumn* parts, std::size_t n_parts, NanCoding nan) {
    std::int64_t total = 0;
    for (std::size_t p = 0; p < n_parts; ++p) total += parts[p].size;
    Codes codes;
    // Sized to the total of all parts up front, so each row's code is written at its global row
    // number.
    codes.of_row.resize(static_cast<std::size_t>(total));
    KeyIndex index;
    std::vector<std::int64_t> code_of_key;  // the index numbers keys only; codes count NaN rows too
    std::int64_t shared_nan = -1;
    // Each call opens the next code and records its first row, so codes are numbered in order of
    // first occurrence across all parts.
    auto new_code = [&](std::int64_t row) {
        codes.first_row.push_back(row);
        return codes.count() - 1;
    };

    std::int64_t row = 0;
    for (std::size_t p = 0; p < n_parts; ++p) {
        const RawColumn& part = parts[p];
        const char* base = static_cast<const char*>(part.data);
        with_key_reader(part.kind, [&](auto read) {
            for (std::int64_t i = 0; i < part.size; ++i, ++row) {
                bool is_nan = false;
                const std::uint64_t key = read(base + i * part.stride_bytes, is_nan);
                std::int64_t code;
                if (!is_nan) {
                    auto [id, inserted] = index.insert(key);
                    // A key seen for the first time gets a fresh code, stored in code_of_key under
                    // the index's id, so later rows with that key reuse it.
                    if (inserted) code_of_key.push_back(new_code(row));
                    code = code_of_key[static_cast<std::size_t>(id)];
                } else if (nan == NanCoding::Apart) {
                    code = new_code(row);
                } else {
                    if (shared_nan < 0) shared_nan = new_code(row);
                    code = shared_nan;
                }
                codes.of_row[static_cast<std::size_t>(row)] = code;
            }
            return 0;
        });
    }
    return codes;
}

void classify_rows(const std::int64_t* value_of_row, std::int64_t n_rows, std::int64_t n_values,
                   const LogModel& model, std::uint8_t* out) {
    // A record of one row scores ln P(c) + 1 * ln P(v | c): decide once per value.
    std::vector<std::uint8_t> class_of_value(static_cast<std::size_t>(n_values));
    // A lone row counts its value once, so its score depends only on the value and n_values
    // decisions cover all rows; every entry of value_of_row must lie in [0, n_values).
    for (std::int64_t v = 0; v < n_values; ++v)
        class_of_value[static_cast<std::size_t>(v)] =
            decide(model.log_prior0 + model.log_lik0[v], model.log_prior1 + model.log_lik1[v]);
    for (std::int64_t r = 0; r < n_rows; ++r) out[r] = class_of_value[static_cast<std::size_t>(value_of_row[r])];
}

void classify_records(const std::int64_t* value_of_row, const std::int64_t* record_of_row, std::int64_t n_rows,
                      std::int64_t n_values, std::int64_t n_records, const LogModel& model, std::uint8_t* out) {
    // The rows of every record, in row order: a counting sort on the record code.
    std::vector<std::int64_t> start(static_cast<std::size_t>(n_records) + 1, 0);
    for (std::int64_t r = 0; r < n_rows; ++r) ++start[static_cast<std::size_t>(record_of_row[r]) + 1];
    // Counts land one slot up, so the prefix sum leaves start[k] at record k's first slot: records
    // 1, 0, 1 give counts 0, 1, 2 and starts 0, 1, 3.
    for (std::int64_t k = 0; k < n_records; ++k) start[k + 1] += start[k];
    std::vector<std::int64_t> rows(static_cast<std::size_t>(n_rows));
    {
        std::vector<std::int64_t> next(start.begin(), start.end() - 1);
        // Scanning rows in increasing order keeps each record's rows in row order; the example
        // above yields rows 1, 0, 2.
        for (std::int64_t r = 0; r < n_rows; ++r) rows[next[record_of_row[r]]++] = r;
    }

    std::vector<std::uint8_t> class_of_record(static_cast<std::size_t>(n_records));
    std::vector<std::int64_t> count(static_cast<std::size_t>(n_values), 0);
    std::vector<std::int64_t> seen;  // the record's distinct values, in order of first occurrence
    for (std::int64_t k = 0; k < n_records; ++k) {
        seen.clear();
        for (std::int64_t i = start[k]; i < start[k + 1]; ++i) {
            const std::int64_t v = value_of_row[rows[i]];
            if (count[v]++ == 0) seen.push_back(v);
        }
        double score0 = model.log_prior0, score1 = model.log_prior1;
        for (std::int64_t v : seen) {
            const double c = static_cast<double>(count[v]);
            score0 += c * model.log_lik0[v];
            score1 += c * model.log_lik1[v];
            // Zeroing each used entry leaves count all zeros for the next record without an
            // O(n_values) clear.
            count[v] = 0;
        }
        class_of_record[k] = decide(score0, score1);
    }
    for (std::int64_t r = 0; r < n_rows; ++r) out[r] = class_of_record[static_cast<std::size_t>(record_of_row[r])];
}

}  // namespace qv::core
