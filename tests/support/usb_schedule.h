// The bus's schedule in tests: worlds whose tests assert the bus's gentle order pin it; the
// others take the schedule of the environment (HOSTED_USB_SEED), and a failed run says which
// seed replays it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "usb_bus.h"

namespace hosted::testing {

// Every request pends and completes from a DPC; an abort completes after what it cancels.
inline hosted::usb::PortOptions GentleOrder() {
  hosted::usb::PortOptions options;
  options.schedule = hosted::usb::Schedule{};
  return options;
}

// Prints the environment's schedule at the end of a run in which a test failed.
class ScheduleReport : public ::testing::Environment {
 public:
  void TearDown() override {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::fprintf(stderr, "usb bus schedule of this run: %s\n",
                   hosted::usb::ScheduleText(hosted::usb::ScheduleFromEnvironment()).c_str());
    }
  }
};

inline const bool kScheduleReportRegistered =
    (::testing::AddGlobalTestEnvironment(new ScheduleReport), true);

}  // namespace hosted::testing
