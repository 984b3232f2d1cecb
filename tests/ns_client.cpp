// SPDX-License-Identifier: Apache-2.0
// Client registration and event delivery: handles and slots, the order and
// the record of the callbacks, release and restart of the listener, the
// joins, and datagrams that carry no daemon event. Events come from a
// netlink socket of this process bound to a port id that no process id can be:
// through kalvor_nl_send_msg, as the daemon sends them, and raw datagrams on
// the protocol of the path the client listens on.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "kalvor_client.h"
#include "kalvor_log.h"
#include "test_util.h"

using fake::sink;
using namespace std::chrono_literals;

namespace {

// Multicasts to the event group like the daemon does.
class event_sender {
 public:
  event_sender() {
    fd_ = testutil::open_event_sender();
    if (fd_ < 0 && !testutil::generic_netlink_refused().empty()) return;  // the test skips itself
    EXPECT_GE(fd_, 0) << std::strerror(errno);
  }
  ~event_sender() {
    close(fd_);
    if (raw_fd_ >= 0) close(raw_fd_);
  }

  // The encoder allocates the block and this method frees it after sending. A failed encode leaves
  // only this method, not the calling test, because ASSERT returns from the function it stands in.
  void send(const kalvor_nl_event_info &ev) {
    char *block = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(kalvor_nl_encode_kalvor_event(&ev, &block, &len), 0);
    EXPECT_EQ(kalvor_nl_send_msg(fd_, 0, block, static_cast<uint16_t>(len)), 0);
    std::free(block);
  }

  // To the group of the client's path, which a registration has chosen.
  void send_raw(const std::vector<uint8_t> &datagram) {
    const int protocol = testutil::client_event_protocol();
    ASSERT_GE(protocol, 0) << "the client listens on no netlink group (path " << kalvor_client_event_path() << ")";
    if (protocol != NETLINK_GENERIC && raw_fd_ < 0) raw_fd_ = testutil::open_event_sender(protocol);
    const int fd = protocol == NETLINK_GENERIC ? fd_ : raw_fd_;
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(testutil::multicast_to_event_group(fd, datagram.data(), datagram.size())) << std::strerror(errno);
  }

 private:
  int fd_ = -1;
  int raw_fd_ = -1;  // on NETLINK_USERSOCK, once the client listens there
};

// Tests give each event its own number so that a recorded call can be traced to the send that
// caused it. The flow id 0x1234 and the default link 3 reappear in the log as "link=3
// flow=0x00001234".
kalvor_nl_event_info sample_event(uint32_t event, uint32_t link = 3) {
  kalvor_nl_event_info ev{};
  ev.event = event;
  ev.param_mask = KALVOR_EVT_PARAM_LINK | KALVOR_EVT_PARAM_FLOW_INFO | KALVOR_EVT_PARAM_DEV_NAME | KALVOR_EVT_PARAM_MTU;
  ev.link = link;
  ev.flow_info.flow_id = 0x1234;
  ev.flow_info.flow_type = 2;
  // Copies the 11 characters without a terminator, which is why the check on the receiving side
  // builds its string with an explicit length of 11.
  std::memcpy(ev.dev_name, "rmnet_data0", 11);
  ev.mtu = 1400;
  return ev;
}

// A datagram of netlink messages: each (type, payload length) pair.
std::vector<uint8_t> datagram(std::initializer_list<std::pair<uint16_t, std::vector<uint8_t>>> messages) {
  std::vector<uint8_t> out;
  for (const auto &[type, payload] : messages) {
    nlmsghdr hdr{};
    // The length field counts header and payload without padding, while the buffer grows by the
    // aligned size so that the next header starts on a 4-byte boundary. A 5-byte payload gives
    // nlmsg_len 16 + 5 = 21 and occupies 24 bytes, the last three zero.
    hdr.nlmsg_len = static_cast<uint32_t>(sizeof hdr + payload.size());
    hdr.nlmsg_type = type;
    // Kept as an offset, not a pointer, because the resize may move the buffer.
    const size_t at = out.size();
    out.resize(at + NLMSG_ALIGN(hdr.nlmsg_len));
    std::memcpy(out.data() + at, &hdr, sizeof hdr);
    std::memcpy(out.data() + at + sizeof hdr, payload.data(), payload.size());
  }
  return out;
}

// Yields the encoded event as bytes, so that datagram() can wrap it in a message of its own next
// to others. The vector copies the block before it is freed.
std::vector<uint8_t> event_payload(uint32_t event) {
  kalvor_nl_event_info ev = sample_event(event);
  char *block = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(kalvor_nl_encode_kalvor_event(&ev, &block, &len), 0);
  std::vector<uint8_t> out(block, block + len);
  std::free(block);
  return out;
}

// What the callbacks saw, in order.
struct recorder {
  struct call {
    int client;
    uint32_t event;
    // Used only to compare addresses between calls, which shows that the clients were handed the
    // same record. Field values are read from copy, taken while the callback was still running.
    const kalvor_nl_event_info *info;
    kalvor_nl_event_info copy;
    int notified_before;  // "Notified client" lines logged when the callback began
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<call> calls;

  // Returns at once if n calls are already recorded, and false once the limit passes. More than n
  // calls also satisfy it, so tests check the exact number on a snapshot.
  bool wait_for(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can inspect it while the listener thread goes on
  // appending.
  std::vector<call> snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
};

struct client_tag {
  recorder *rec;
  int client;
};

void record_cb(uint32_t event, const kalvor_nl_event_info *info, void *data) {
  auto *tag = static_cast<client_tag *>(data);
  // Counted on entry, so the second client's value shows whether the first client's notification
  // line was already written: 0 for the first call and 1 for the second.
  const int notified = fake::count(sink::android, "Notified client: ");
  std::lock_guard<std::mutex> guard(tag->rec->mutex);
  tag->rec->calls.push_back({tag->client, event, info, *info, notified});
  tag->rec->cv.notify_all();
}

// Polls because a client's notification line is written after its callback returns, so a
// successful recorder wait does not mean the line is there yet. n is a minimum, and the wait gives
// up after 5 seconds.
bool wait_for_log(std::string_view text, int n = 1) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (fake::count(sink::android, text) >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Gives the priority of the earliest Android record containing the text, or -1 if there is none.
int android_priority_of(std::string_view text) {
  for (const auto &r : fake::records()) {
    if (r.where == sink::android && r.text.find(text) != std::string::npos) return r.priority;
  }
  return -1;
}

// Every test leaves no registration and no unjoined listener thread behind.
class ClientRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    log_to_file = 1;
    function_debug = 0;
    // The loop needs a reference, since the client number is the element's distance from the start
    // of the array: tags_[2] gets 2. Registrations pass pointers to these elements, so they must
    // stay in place until TearDown has released every slot.
    for (auto &tag : tags_) tag = {&rec_, static_cast<int>(&tag - tags_)};
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Releases all five slots whether taken or not, which works because releasing a free slot also
    // returns 0. This also stops a listener that is still running, so the wait below can end.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(kalvor_client_release(0xBEEF0000u + i), 0);
    if (unjoined_) wait_listener();
  }

  uint32_t reg(int client) {
    uint32_t hdl = 0;
    EXPECT_EQ(kalvor_client_register(record_cb, &tags_[client], &hdl), 0);
    // Registering may start a listener, so from here on TearDown has a thread to join.
    unjoined_ = true;
    return hdl;
  }
  void wait_listener() {
    // Bounded: a listener that is not woken at teardown would hang here.
    auto done = std::async(std::launch::async, [] { return kalvor_client_thread_wait(); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the listener thread did not end";
    EXPECT_EQ(done.get(), 0);
    // Must be cleared after a join: a second wait with no new listener ends the process with
    // status 255, as the join tests below show, and TearDown would run into that.
    unjoined_ = false;
  }

  recorder rec_;
  client_tag tags_[6];
  bool unjoined_ = false;
  event_sender sender_;
};

TEST_F(ClientRegistry, HandlesSlotReuseAndRestart) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  EXPECT_EQ(reg(0), 0xBEEF0000u);
  EXPECT_EQ(fake::count(sink::android, "Listener already running"), 0);
  EXPECT_EQ(reg(1), 0xBEEF0001u);
  EXPECT_EQ(fake::count(sink::android, "Listener already running\n"), 1);
  EXPECT_EQ(android_priority_of("Listener already running"), ANDROID_LOG_DEBUG);

  sender_.send(sample_event(1));
  ASSERT_TRUE(rec_.wait_for(2));
  auto calls = rec_.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  // Slot order, one record for all, each with its own user data, and each
  // call followed by its notification line before the next call.
  EXPECT_EQ(calls[0].client, 0);
  EXPECT_EQ(calls[1].client, 1);
  EXPECT_EQ(calls[0].info, calls[1].info);
  EXPECT_EQ(calls[0].notified_before, 0);
  EXPECT_EQ(calls[1].notified_before, 1);
  EXPECT_EQ(calls[0].event, 1u);
  EXPECT_EQ(calls[0].copy.link, 3u);
  EXPECT_EQ(std::string(calls[0].copy.dev_name, 11), "rmnet_data0");
  ASSERT_TRUE(wait_for_log("Notified client: ", 2));
  EXPECT_EQ(fake::count(sink::android, " event=1 link=3 flow=0x00001234"), 2);
  EXPECT_EQ(android_priority_of("Notified client: "), ANDROID_LOG_INFO);
  std::vector<std::string> notified;
  for (const auto &text : fake::texts(sink::android)) {
    // The prefix "Notified client: " is 17 characters long, so the search from index 17 finds the
    // space that ends the handle, and the kept text stops right after it.
    if (text.rfind("Notified client: hdl=0x", 0) == 0) notified.push_back(text.substr(0, text.find(' ', 17)));
  }
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_NE(notified[0], notified[1]) << "each line names its own slot";
  // By its handle, as the caller knows it.
  EXPECT_EQ(notified, (std::vector<std::string>{"Notified client: hdl=0xbeef0000", "Notified client: hdl=0xbeef0001"}));

  // Releasing slot 0 stops the listener for slot 1 as well.
  EXPECT_EQ(kalvor_client_release(0xBEEF0000u), 0);
  wait_listener();
  sender_.send(sample_event(2));  // nobody listens

  // A new registration takes slot 0 again and restarts the listener.
  EXPECT_EQ(reg(2), 0xBEEF0000u);
  sender_.send(sample_event(3));
  // Two calls came from event 1 and two more must come from event 3. Both new ones carry event 3,
  // so event 2 was not delivered late, and client 1 in slot 1 was served again without registering
  // anew.
  ASSERT_TRUE(rec_.wait_for(4));
  calls = rec_.snapshot();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].client, 2);
  EXPECT_EQ(calls[3].client, 1);
  EXPECT_EQ(calls[2].event, 3u);
  EXPECT_EQ(calls[3].event, 3u);
}

TEST_F(ClientRegistry, SixthRegistrationFailsAndTheFiveStay) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reg(i), 0xBEEF0000u + static_cast<uint32_t>(i));
  // A marker value: it must still be there afterwards, which shows that a failed registration does
  // not write a handle.
  uint32_t hdl = 0x1234;
  EXPECT_EQ(kalvor_client_register(record_cb, &tags_[5], &hdl), -1);
  EXPECT_EQ(hdl, 0x1234u);
  EXPECT_TRUE(fake::contains(sink::android, "Failed on kalvor_client_alloc!\n"));
  EXPECT_EQ(android_priority_of("Failed on kalvor_client_alloc!"), ANDROID_LOG_ERROR);

  sender_.send(sample_event(4));
  ASSERT_TRUE(rec_.wait_for(5));
  const auto calls = rec_.snapshot();
  ASSERT_EQ(calls.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(calls[i].client, i);
}

TEST_F(ClientRegistry, InvalidHandlesAreRefused) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  // The first has the right upper half but slot 5, one past the last slot, 4. The second has a
  // wrong upper half, and the last has 0xBEEF in the lower half instead of the upper.
  for (uint32_t hdl : {0xBEEF0005u, 0xBEEE0000u, 0u, 0xFFFFFFFFu, 0x0000BEEFu}) {
    SCOPED_TRACE(hdl);
    fake::reset();
    EXPECT_EQ(kalvor_client_release(hdl), -1);
    EXPECT_EQ(fake::texts(sink::android), std::vector<std::string>{"Invalid clinet handle specified!\n"});
  }
  // A free slot with no listener.
  fake::reset();
  EXPECT_EQ(kalvor_client_release(0xBEEF0003u), 0);
  EXPECT_EQ(fake::texts(sink::android), std::vector<std::string>{"Generic Listener not running\n"});
}

TEST_F(ClientRegistry, ReleasingAFreeSlotStopsTheRunningListener) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  EXPECT_EQ(reg(0), 0xBEEF0000u);
  // Slot 3 was never registered, yet its release stops the listener that serves slot 0. A release
  // acts on the listener whatever the state of the slot it names.
  EXPECT_EQ(kalvor_client_release(0xBEEF0003u), 0);
  EXPECT_FALSE(fake::contains(sink::android, "Generic Listener not running"));
  wait_listener();
  sender_.send(sample_event(5));  // nobody listens
  // Slot 0 is still taken; the next registration restarts the listener for both.
  EXPECT_EQ(reg(1), 0xBEEF0001u);
  sender_.send(sample_event(6));
  ASSERT_TRUE(rec_.wait_for(2));
  const auto calls = rec_.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].client, 0);
  EXPECT_EQ(calls[1].client, 1);
  EXPECT_EQ(calls[0].event, 6u);
}

TEST_F(ClientRegistry, NullArgumentsAreRefused) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  uint32_t hdl = 0;
  EXPECT_EQ(kalvor_client_register(nullptr, &tags_[0], &hdl), -1);
  EXPECT_EQ(kalvor_client_register(record_cb, &tags_[0], nullptr), -1);
  EXPECT_EQ(fake::count(sink::android, "kalvor_client_register(): Invalid input arguments"), 2);
  // Getting the first handle proves that neither refused call used up a slot.
  EXPECT_EQ(reg(0), 0xBEEF0000u) << "no slot was taken";
}

TEST_F(ClientRegistry, DatagramsWithoutADaemonEventReachNoCallback) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  reg(0);
  ifinfomsg link{};
  link.ifi_index = 7;
  std::vector<uint8_t> link_payload(sizeof link);
  std::memcpy(link_payload.data(), &link, sizeof link);

  sender_.send_raw(datagram({{RTM_NEWLINK, link_payload}}));
  ASSERT_TRUE(wait_for_log("Unknown Netlink msg type, ignoring!\n", 1));
  EXPECT_EQ(android_priority_of("Unknown Netlink msg type"), ANDROID_LOG_DEBUG);
  sender_.send_raw({0x01, 0x02, 0x03});  // too short for a netlink header
  // Waits for the second such line, because the first was already written for the link message.
  ASSERT_TRUE(wait_for_log("Unknown Netlink msg type, ignoring!\n", 2));
  // Longer than a receive buffer: the datagram is lost, the listener goes on.
  sender_.send_raw(std::vector<uint8_t>(3000, 0x11));
  ASSERT_TRUE(wait_for_log("kalvor_nl_recv_msg failed!\n"));
  EXPECT_TRUE(fake::contains(sink::android, "Rcvd msg truncated!\n"));
  // The log lines waited for above show that the listener has handled all three datagrams, so an
  // empty record here is not just a matter of timing.
  EXPECT_TRUE(rec_.snapshot().empty());

  // A kernel message beside an event message: one callback for the event.
  sender_.send_raw(datagram({{RTM_NEWLINK, link_payload}, {KALVOR_NL_EVENT, event_payload(9)}}));
  ASSERT_TRUE(rec_.wait_for(1));
  // Event 10 also serves as an end mark. Had the mixed datagram caused a second callback, it would
  // have been recorded before this one and the sequence 9, 10 would not hold.
  sender_.send(sample_event(10));
  ASSERT_TRUE(rec_.wait_for(2));
  const auto calls = rec_.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].event, 9u);
  EXPECT_EQ(calls[1].event, 10u);
}

// The callbacks run with the client mutex held; calling back into the
// registry from one is refused rather than deadlocking the listener.
recorder reentry_rec;
std::vector<int> reentry_results;
void reentrant_cb(uint32_t, const kalvor_nl_event_info *, void *) {
  uint32_t hdl = 0;
  std::lock_guard<std::mutex> guard(reentry_rec.mutex);
  // The results are stored before the call is recorded, under the same lock, so a test whose
  // wait_for succeeded can read them. The braces evaluate the three calls from left to right.
  reentry_results = {kalvor_client_register(record_cb, nullptr, &hdl), kalvor_client_release(0xBEEF0000u),
                     kalvor_client_thread_wait()};
  // An empty entry is enough, as the test only waits for the number of calls.
  reentry_rec.calls.push_back({});
  reentry_rec.cv.notify_all();
}

TEST_F(ClientRegistry, CallbacksCannotCallBackIntoTheRegistry) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  uint32_t hdl = 0;
  ASSERT_EQ(kalvor_client_register(reentrant_cb, nullptr, &hdl), 0);
  unjoined_ = true;
  sender_.send(sample_event(11));
  ASSERT_TRUE(reentry_rec.wait_for(1));
  EXPECT_EQ(reentry_results, (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(fake::count(sink::android, "not allowed from a client callback"), 3);
  // The listener is still alive and delivers.
  ASSERT_TRUE(wait_for_log("Notified client: "));
  sender_.send(sample_event(12));
  // A second callback proves that the refused calls neither stopped the listener nor left it
  // blocked.
  ASSERT_TRUE(reentry_rec.wait_for(2));
}

TEST_F(ClientRegistry, StopsAndRestartsLeaveNoDescriptorBehind) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  // Taken after the fixture opened its sender socket, so that descriptor is in both counts.
  const int before = testutil::open_fd_count();
  for (int round = 0; round < 3; ++round) {
    // From the second round on, registering restarts a stopped listener and joins its earlier
    // thread, so one wait after the loop is enough.
    reg(0);
    EXPECT_EQ(kalvor_client_release(0xBEEF0000u), 0);
  }
  wait_listener();
  EXPECT_EQ(testutil::open_fd_count(), before);
}

// ---- Joins ----------------------------------------------------------------------------

class ClientJoinDeath : public ::testing::Test {
 protected:
  // In this style the child process runs the test binary anew, so each statement starts with a
  // registry in which no listener has ever run.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void noop_cb(uint32_t, const kalvor_nl_event_info *, void *) {}

TEST_F(ClientJoinDeath, WaitWithNoListenerEverStartedIsAJoinFailure) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  EXPECT_EXIT(kalvor_client_thread_wait(), ::testing::ExitedWithCode(255),
              "^kalvor_client_thread_wait: pthread_join failed\n$");
}

TEST_F(ClientJoinDeath, WaitAfterAnEarlierWaitIsAJoinFailure) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  EXPECT_EXIT(
      {
        uint32_t hdl = 0;
        if (kalvor_client_register(noop_cb, nullptr, &hdl) != 0 || kalvor_client_release(hdl) != 0 ||
            kalvor_client_thread_wait() != 0) {
          // Status 1 keeps a failed setup apart from the expected 255, so the test cannot pass
          // unless the first wait succeeded and the second one failed.
          std::exit(1);
        }
        kalvor_client_thread_wait();
      },
      ::testing::ExitedWithCode(255), "^kalvor_client_thread_wait: pthread_join failed\n$");
}

TEST_F(ClientJoinDeath, ARestartJoinsTheEarlierThread) {
  KALVOR_SKIP_WITHOUT_GENERIC_NETLINK();
  // The restart joined the first thread, the first wait the second one.
  EXPECT_EXIT(
      {
        uint32_t hdl = 0;
        if (kalvor_client_register(noop_cb, nullptr, &hdl) != 0 || kalvor_client_release(hdl) != 0 ||
            kalvor_client_register(noop_cb, nullptr, &hdl) != 0 || kalvor_client_release(hdl) != 0 ||
            kalvor_client_thread_wait() != 0) {
          // Two listeners were started but only one wait has to succeed. The wait after it must
          // find nothing left to join.
          std::exit(1);
        }
        kalvor_client_thread_wait();
      },
      ::testing::ExitedWithCode(255), "^kalvor_client_thread_wait: pthread_join failed\n$");
}

}  // namespace
