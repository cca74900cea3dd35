#include "app_config.hpp"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { SUCCEED(); }
