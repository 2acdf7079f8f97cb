/*
 * Gives the byte width of each DType and builds a present Column from a pointer, element count,
 * byte stride and type.
 */
#include "core/column.h"

namespace qv::core {

std::size_t item_size(DType t) {
    switch (t) {
        case DType::Bool:
        case DType::I8:
        case DType::U8: return 1;
        case DType::I16:
        case DType::U16: return 2;
        case DType::I32:
        case DType::U32:
        case DType::F32: return 4;
        case DType::I64:
        case DType::F64: return 8;
    }
    // Reached only for a value outside the enum.
    return 0;
}

Column make_column(const void* data, std::ptrdiff_t size, std::ptrdiff_t stride, DType dtype) {
    Column c;
    c.data = data;
    c.size = size;
    c.stride = stride;
    c.dtype = dtype;
    // A default Column is not present, which is how an absent optional column is represented.
    c.present = true;
    return c;
}

}  // namespace qv::core
