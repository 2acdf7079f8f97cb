/*
 * Checks that a View with stride 2 reads every second element of the buffer and reports itself as
 * not contiguous.
 */
#include "core/array_view.h"

#include <gtest/gtest.h>

TEST(View, StridedIndexing) {
    const double buf[] = {0, 1, 2, 3, 4, 5};
    qv::core::View<double> v{buf, 3, 2};
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 4);
    EXPECT_FALSE(v.contiguous());
}
