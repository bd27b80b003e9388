// How a host ends: SIGTERM or SIGINT ends it through its normal exit at once,
// whatever its connections wait for, and a host that ends in any other way
// fails the test that stopped it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "commands_world.hpp"

namespace brelix::testing {
namespace {

using namespace std::chrono_literals;

class HostExitTest : public ::testing::Test {
 protected:
  void SetUp() override { world_.ship(commands_bundle_spec("1.0.0")); }

  CommandsWorld world_;
};

TEST_F(HostExitTest, AStopEndsWaitingPeersAtOnceAndTheHostExitsNormally) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    // A deadline far beyond the test, so that only the stop ends the slow request.
    const auto host = world_.start({"--request-deadline-ms", "600000"});
    // Answered alone, as every host's first request in these tests: httplib's
    // library sets up state of its own at its first request, behind guards
    // that ThreadSanitizer cannot see in a library not built with it.
    ASSERT_EQ(host->call("get_status").status, 200);
    // A long poll that would wait 20 s for an event, and a request cut short.
    RawConnection poll(host->port());
    ASSERT_TRUE(poll.send("GET /__test__/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    RawConnection slow(host->port());
    ASSERT_TRUE(slow.send("POST /ipc/get_status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // Connections are accepted in the order they came: once this call is
    // answered, the host has taken both of them.
    ASSERT_EQ(host->call("get_status").status, 200);
    EXPECT_FALSE(poll.host_has_spoken()) << "the poll did not wait";

    const auto stopped_at = std::chrono::steady_clock::now();
    host->kill_with(signal);  // fails the test unless the host exits with 0
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s) << "the stop waited for the peers";
    const HostReply polled = poll.read_answer();
    EXPECT_EQ(polled.status, 200);
    EXPECT_EQ(polled.body, "[]");
    const HostReply cut_short = slow.read_answer();
    EXPECT_EQ(cut_short.status, 503);
    EXPECT_EQ(cut_short.body, "ipc_host is shutting down");
  }
}

// The check that every test relies on: a host that ends in any other way than
// exiting with 0 fails the test through the destructor that stops it.
class HostExitFaultTest : public HostExitTest {
 protected:
  // Starts a host with `fault` armed at its exit and lets it go.
  void expect_the_stop_to_fail(std::string_view fault) {
    const auto run_host = [&] {
      const auto host = world_.start({}, {"BRELIX_FAILPOINT=" + std::string(fault)});
      EXPECT_EQ(host->call("get_status").status, 200);
    };
    EXPECT_NONFATAL_FAILURE(run_host(), "ipc_host, sent signal 15, ");
  }
};

TEST_F(HostExitFaultTest, AnAbortAtExitFailsTheTest) { expect_the_stop_to_fail("ipc_host.exit_abort"); }

TEST_F(HostExitFaultTest, ALeakAtExitFailsTheTest) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "a leak shows only where LeakSanitizer runs at exit: "
                  "the AddressSanitizer build (-DBRELIX_SANITIZE=ON)";
#endif
  expect_the_stop_to_fail("ipc_host.exit_leak");
}

}  // namespace
}  // namespace brelix::testing
