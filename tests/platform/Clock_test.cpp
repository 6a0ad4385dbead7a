#include <gtest/gtest.h>

#include <vector>

#include "Clock.h"

namespace nx {

TEST(ManualClock, TicksFireAtEachBoundaryCrossedWithTheTimeOfTheTick) {
  TManualClock clock;
  std::vector<int64_t> seen;
  clock.SetTickHandler(1000, [&](int64_t now) {
    EXPECT_EQ(now, clock.NowMs());
    seen.push_back(now);
  });
  clock.Sleep(2500);
  EXPECT_EQ(seen, (std::vector<int64_t>{1000, 2000}));
  clock.Sleep(499);
  EXPECT_EQ(seen.size(), 2u);
  clock.Sleep(1);
  EXPECT_EQ(seen, (std::vector<int64_t>{1000, 2000, 3000}));
  clock.Sleep(-5);
  EXPECT_EQ(clock.NowMs(), 3000);
  EXPECT_EQ(clock.SleptMs(), 3000);
}

TEST(ManualClock, AHandlerMaySleepWithoutLosingLaterTicks) {
  TManualClock clock;
  std::vector<int64_t> seen;
  clock.SetTickHandler(100, [&](int64_t now) { seen.push_back(now); });
  clock.Advance(350);
  EXPECT_EQ(seen, (std::vector<int64_t>{100, 200, 300}));
  EXPECT_EQ(clock.NowMs(), 350);
}

TEST(Timer, FiresOncePerServeWhenDueAndNotWhileDisabled) {
  TManualClock clock(5000);
  TTimer timer(clock);
  int fired = 0;
  timer.OnTimer = [&] { ++fired; };
  timer.Serve();
  clock.Sleep(1000);
  timer.Serve();
  EXPECT_EQ(fired, 0) << "disabled timer fired";

  timer.SetEnabled(true);  // counts from now
  clock.Sleep(999);
  timer.Serve();
  EXPECT_EQ(fired, 0);
  clock.Sleep(1);
  timer.Serve();
  timer.Serve();
  EXPECT_EQ(fired, 1);
  clock.Sleep(3500);  // missed intervals are not made up for
  timer.Serve();
  timer.Serve();
  EXPECT_EQ(fired, 2);

  timer.SetEnabled(false);
  clock.Sleep(5000);
  timer.Serve();
  EXPECT_EQ(fired, 2);
  timer.SetEnabled(true);
  timer.Serve();
  EXPECT_EQ(fired, 2) << "re-enabling must restart the interval";
}

}  // namespace nx
