/*
 * Registers one empty test that passes once the binary links.
 */
#include <gtest/gtest.h>
TEST(Placeholder, msgpack) {}
