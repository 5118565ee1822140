/*
 * An empty test that passes without checking any YAML code.
 */
#include <gtest/gtest.h>
TEST(Placeholder, yaml) {}
