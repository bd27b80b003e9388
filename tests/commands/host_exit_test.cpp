// How a host ends: SIGTERM or SIGINT ends it through its normal exit at once,
// whatever its connections wait for, once the answers being worked out have
// gone or met their deadline after the stop; a second signal ends it at once;
// and a host that ends in any other way fails the test that stopped it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands_world.hpp"
#include "failpoint_gate.hpp"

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

// A peer that reads nothing yet: the answer, far larger than what the
// sockets' buffers take before the peer reads (some 5 MB here), is still
// being written when the stop comes, and must arrive whole.
TEST_F(HostExitTest, AnAnswerBeingWrittenWhenTheStopComesArrivesWhole) {
  const auto host = world_.start();
  const std::string payload(1000 * 1000, 'x');
  constexpr int events = 16;
  for (int n = 0; n < events; ++n) {
    ASSERT_EQ(host->post("/__test__/events", R"({"event":"large","payload":")" + payload + R"("})").status, 200);
  }
  RawConnection poll(host->port());
  ASSERT_TRUE(poll.send("GET /__test__/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  while (!poll.host_has_spoken()) std::this_thread::sleep_for(10ms);

  host->send(SIGTERM);
  const HostReply polled = poll.read_answer();
  ASSERT_EQ(polled.status, 200);
  ASSERT_EQ(polled.headers.at("Content-Length"), std::to_string(polled.body.size())) << "the answer was cut short";
  const auto list = nlohmann::json::parse(polled.body);
  ASSERT_EQ(list.size(), std::size_t{events});
  EXPECT_EQ(list.back()["payload"], payload);
  const std::optional<ProcessEnd> end = host->wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
}

// A peer that reads steadily but slowly (some 800 KB a second, into a small
// socket buffer) would take 10 s for this answer: at the deadline after the
// stop, here half a second, the host resets the connection and exits.
TEST_F(HostExitTest, AnAnswerNotOutByItsDeadlineAfterTheStopIsCutOff) {
  const auto host = world_.start({"--answer-deadline-after-stop-ms", "500"});
  const std::string payload(1000 * 1000, 'x');
  for (int n = 0; n < 8; ++n) {
    ASSERT_EQ(host->post("/__test__/events", R"({"event":"large","payload":")" + payload + R"("})").status, 200);
  }
  RawConnection poll(host->port(), 64 * 1024);
  ASSERT_TRUE(poll.send("GET /__test__/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  while (!poll.host_has_spoken()) std::this_thread::sleep_for(10ms);

  host->send(SIGTERM);
  const HostReply polled = poll.read_answer(5ms);
  ASSERT_EQ(polled.status, 200);
  EXPECT_LT(polled.body.size(), std::stoull(polled.headers.at("Content-Length"))) << "the answer went out whole";
  const std::optional<ProcessEnd> end = host->wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited_with(0)) << end->describe();
}

// Whether the host still accepts connections: it stops once a stop has begun.
bool accepts_connections(std::uint16_t port) {
  try {
    const RawConnection probe(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// A command held at a fail point keeps a stopping host waiting; whoever does
// not want to wait sends the signal again.
TEST_F(HostExitTest, ASecondSignalEndsTheHostAtOnce) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    FailpointGate gate(world_.temp() / ("held-" + std::to_string(signal) + ".gate"));
    const auto host = world_.start({}, {gate.environment()});
    RawConnection call(host->port());
    const std::string body = R"({"allowModified":false,"allowDowngrade":false})";
    ASSERT_TRUE(call.send(page_call_request("prepare_plugin", body)));
    gate.pass_until("transaction.stage_entry");

    host->send(signal);
    while (accepts_connections(host->port())) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(call.host_has_spoken()) << "the held command was answered";

    const std::optional<ProcessEnd> end = host->end_by(signal);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited_with(128 + signal)) << end->describe();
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
