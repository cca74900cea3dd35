/*
 * Checks that VK_TRY unwraps a successful Result and otherwise returns its error from the
 * enclosing function.
 */
#include <vk/core/result.hpp>

#include <gtest/gtest.h>

using namespace vk::core;

namespace {

Result<int> half(int n)
{
    if (n % 2 != 0)
        return fail(ErrorKind::InvalidInput, "odd");
    return n / 2;
}

Result<int> quarter(int n)
{
    // quarter(6) gets 3 here and fails below.
    int const h = VK_TRY(half(n));
    return VK_TRY(half(h));
}

} // namespace

TEST(VkTry, PropagatesTheFirstErrorAndUnwrapsValues)
{
    EXPECT_EQ(quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message, "odd");
    EXPECT_EQ(quarter(3).error().kind, ErrorKind::InvalidInput);
}
