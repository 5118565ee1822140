/*
 * A single empty test, which passes whenever it is run.
 */
#include <gtest/gtest.h>
TEST(Placeholder, domain) {}
