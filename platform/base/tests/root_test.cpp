#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "qorbase/root.h"

namespace {

// Before any set_root the environment names the root, read again on every call; once set_root
// has run, its root holds whatever the environment says later, and a view taken before a later
// set_root still reads the root it was taken of.
TEST(Root, TheEnvironmentUntilSetRootThenTheRootSet) {
    ::setenv("QORPXI_ROOT", "/tmp/first//", 1);
    EXPECT_EQ(qor::base::root(), "/tmp/first");
    EXPECT_EQ(qor::base::root_view(), "/tmp/first");
    ::setenv("QORPXI_ROOT", "/tmp/second", 1);
    EXPECT_EQ(qor::base::root_view(), "/tmp/second");
    ::setenv("QORPXI_ROOT", "", 1);
    EXPECT_EQ(qor::base::root_view(), std::nullopt);
    EXPECT_EQ(qor::base::root(), std::nullopt);

    qor::base::set_root("/tmp/set/");
    const auto before = qor::base::root_view();
    EXPECT_EQ(before, "/tmp/set");
    EXPECT_STREQ(::getenv("QORPXI_ROOT"), "/tmp/set");
    ::setenv("QORPXI_ROOT", "/tmp/elsewhere", 1);
    EXPECT_EQ(qor::base::root(), "/tmp/set");

    qor::base::set_root("/tmp/later");
    EXPECT_EQ(qor::base::root_view(), "/tmp/later");
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, "/tmp/set");
    qor::base::set_root("/");
    EXPECT_EQ(qor::base::root(), "/");
}

}  // namespace
