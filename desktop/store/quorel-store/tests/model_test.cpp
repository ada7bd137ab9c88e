#include <gtest/gtest.h>

#include "quorel_store/model.hpp"

namespace quorel_store {
namespace {

TEST(Model, InitialRootBuilds) {
    EXPECT_EQ(Root::initial(), Root::initial());
}

}  // namespace
}  // namespace quorel_store
