#include "support/numeric.h"

namespace qv {

std::optional<core::NumKind> num_kind(const py::array& a) {
    py::dtype dt = a.dtype();
    if (!dt.attr("isnative").cast<bool>()) return std::nullopt;
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'i' || kind == 'b' || kind == 'u') {
        const bool sign = kind == 'i';
        switch (size) {
            case 1: return sign ? core::NumKind::I8 : core::NumKind::U8;
            case 2: return sign ? core::NumKind::I16 : core::NumKind::U16;
            case 4: return sign ? core::NumKind::I32 : core::NumKind::U32;
            case 8: return sign ? core::NumKind::I64 : core::NumKind::U64;
            default: return std::nullopt;
        }
    }
    if (kind == 'f') {
        switch (size) {
            case 2: return core::NumKind::F16;
            case 4: return core::NumKind::F32;
            case 8: return core::NumKind::F64;
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace qv
