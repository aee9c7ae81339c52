// Names the cases of a parameterized test by their name member: the last argument of
// INSTANTIATE_TEST_SUITE_P for case structs that carry one.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace trx::test {

struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace trx::test
