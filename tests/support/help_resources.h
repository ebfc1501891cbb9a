#pragma once

#include "helpdata/help_resources.h"

#include <gtest/gtest.h>

namespace wanlog::test {

// The manual's pages, registered once per test program as the program registers them at its start:
// `const test::ForAllTests<test::HelpResources> helpResources;`.
class HelpResources : public testing::Environment {
public:
    void SetUp() override { registerHelpResources(); }
};

} // namespace wanlog::test
