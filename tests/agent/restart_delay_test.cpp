#include <gtest/gtest.h>

#include <chrono>

#include "agent/supervisor.h"

namespace morvia::agent {
namespace {

using std::chrono::milliseconds;

TEST(RestartDelay, DoublesToTheLongestAndStartsAgainAfterAHealthyRun) {
  RestartDelay d(milliseconds(1000), milliseconds(60000), milliseconds(60000));
  const milliseconds brief(200);
  for (int want : {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}) EXPECT_EQ(d.After(brief).count(), want);
  EXPECT_EQ(d.After(milliseconds(59999)).count(), 60000);  // just short of a healthy run
  EXPECT_EQ(d.After(milliseconds(60000)).count(), 1000);   // a healthy run starts the pauses again
  EXPECT_EQ(d.After(brief).count(), 2000);
}

}  // namespace
}  // namespace morvia::agent
