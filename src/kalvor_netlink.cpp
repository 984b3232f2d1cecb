// The netlink module: the daemon's event message codec, the netlink
// transport and its listener thread, and the decoders of received datagrams.
#define KALVOR_LOG_SOURCE "src/kalvor_netlink.cpp"

#include "kalvor_netlink.h"

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/xfrm.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kalvor_attr.h"
#include "kalvor_log.h"

static_assert(sizeof(kalvor_flow_info) == 8);
static_assert(sizeof(kalvor_evt_addr_info) == 160);
static_assert(sizeof(kalvor_gtwy_info) == 136);
static_assert(sizeof(kalvor_addr_cache_info) == 16);
static_assert(sizeof(kalvor_cmd_data) == 20);
static_assert(sizeof(struct sockaddr_storage) == 128);
static_assert(sizeof(kalvor_nl_attr_hdr) == 4);
static_assert(offsetof(kalvor_evt_addr_info, addr) == 8);
static_assert(offsetof(kalvor_evt_addr_info, mask) == 136);
static_assert(offsetof(kalvor_evt_addr_info, cache_info) == 144);
static_assert(offsetof(kalvor_gtwy_info, mask) == 128);

namespace {

using kalvor::bytes;

// ---- Event message codec ---------------------------------------------------

// One optional attribute: its type, the param_mask bit that selects it and
// the record field it copies.
struct event_field {
  uint16_t type;
  uint32_t bit;
  size_t offset;
  size_t size;
};

#define KALVOR_EVENT_FIELD(attr_type, mask_bit, member) \
  event_field { attr_type, mask_bit, offsetof(kalvor_nl_event_info, member), sizeof(kalvor_nl_event_info::member) }

// In the order the encoder writes them: MTU stands before USER_CMD and CMD_DATA.
constexpr std::array<event_field, 10> kEventFields = {
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_LINK, KALVOR_EVT_PARAM_LINK, link),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_FLOW_INFO, KALVOR_EVT_PARAM_FLOW_INFO, flow_info),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_ADDR_INFO, KALVOR_EVT_PARAM_ADDR_INFO, addr_info),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_GTWY_INFO, KALVOR_EVT_PARAM_GTWY_INFO, gtwy_info),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_DNSP_ADDR, KALVOR_EVT_PARAM_DNSP_ADDR, dnsp_addr),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_DNSS_ADDR, KALVOR_EVT_PARAM_DNSS_ADDR, dnss_addr),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_DEV_NAME, KALVOR_EVT_PARAM_DEV_NAME, dev_name),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_MTU, KALVOR_EVT_PARAM_MTU, mtu),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_USER_CMD, KALVOR_EVT_PARAM_USER_CMD, user_cmd),
    KALVOR_EVENT_FIELD(KALVOR_NL_ATTR_CMD_DATA, KALVOR_EVT_PARAM_CMD_DATA, cmd_data),
};
#undef KALVOR_EVENT_FIELD

constexpr size_t kEventAttrLen = kalvor::kAttrHdrLen + sizeof(uint32_t);

constexpr size_t encoded_size(uint32_t param_mask) {
  size_t size = kEventAttrLen;
  for (const auto &field : kEventFields) {
    if ((param_mask & field.bit) != 0) size += kalvor::kAttrHdrLen + field.size;
  }
  return size;
}
static_assert(encoded_size(0) == 8);
static_assert(encoded_size(KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA) == 40);
static_assert(encoded_size(0x03ff) == KALVOR_NL_EVENT_MAX_LEN);
static_assert(KALVOR_NL_EVENT_MAX_LEN % 4 == 0);

uint8_t *put_attr(uint8_t *out, uint16_t type, const void *payload, size_t size) {
  const kalvor_nl_attr_hdr hdr{static_cast<uint16_t>(kalvor::kAttrHdrLen + size), type};
  std::memcpy(out, &hdr, sizeof hdr);
  std::memcpy(out + sizeof hdr, payload, size);
  return out + sizeof hdr + size;
}

// Index into kEventFields by attribute type less KALVOR_NL_ATTR_LINK.
constexpr std::array<uint8_t, 10> kFieldByType = [] {
  std::array<uint8_t, 10> index{};
  for (uint8_t i = 0; i < uint8_t{kEventFields.size()}; ++i) index[kEventFields[i].type - KALVOR_NL_ATTR_LINK] = i;
  return index;
}();

const event_field *find_event_field(uint16_t type) {
  const unsigned slot = static_cast<unsigned>(type) - KALVOR_NL_ATTR_LINK;
  return slot < kFieldByType.size() ? &kEventFields[kFieldByType[slot]] : nullptr;
}

uint16_t address_family(const struct sockaddr_storage &addr) {
  uint16_t family;
  std::memcpy(&family, &addr, sizeof family);
  return family;
}

const uint8_t *raw_address(const struct sockaddr_storage &addr) {
  return reinterpret_cast<const uint8_t *>(&addr) + sizeof(uint16_t);
}

}  // namespace

extern "C" {

KALVOR_API int kalvor_nl_encode_kalvor_event(const kalvor_nl_event_info *event_info, char **buf, uint32_t *buf_len) {
  kalvor_assert(event_info != nullptr);
  kalvor_assert(buf != nullptr);
  kalvor_assert(buf_len != nullptr);
  const uint32_t param_mask = event_info->param_mask;
  const uint32_t event = event_info->event;
  if (event < 1 || event > KALVOR_EVENT_MAX) {
    kalvor_log(KALVOR_LOG_ERROR, "unsupported event %d", static_cast<int>(event));
    return -1;
  }
  const size_t size = encoded_size(param_mask);
  *buf = static_cast<char *>(std::malloc(size));
  if (*buf == nullptr) {
    *buf_len = 0;
    kalvor_log(KALVOR_LOG_ERROR, "kalvor_nl_encode_kalvor_event: malloc failed for event");
    return -1;
  }
  *buf_len = static_cast<uint32_t>(size);
  auto *out = reinterpret_cast<uint8_t *>(*buf);
  out = put_attr(out, KALVOR_NL_ATTR_EVENT, &event, sizeof event);
  const auto *record = reinterpret_cast<const uint8_t *>(event_info);
  for (const auto &field : kEventFields) {
    if ((param_mask & field.bit) != 0) out = put_attr(out, field.type, record + field.offset, field.size);
  }
  kalvor_log(KALVOR_LOG_MEDIUM, "Event=[%d] link=[%d] devname=[%.16s]\n", static_cast<int>(event),
             static_cast<int>(event_info->link), event_info->dev_name);
  return 0;
}

// One attribute line for an address field: the IPv6 form for family 10, the
// IPv4 form for any other.
#define KALVOR_LOG_EVENT_ADDR(what, storage)                                                                 \
  do {                                                                                                       \
    const uint8_t *raw_ = raw_address(storage);                                                              \
    if (address_family(storage) == AF_INET6) {                                                               \
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: " what "IPv6 addr [" KALVOR_IPV6_FMT "]", KALVOR_IPV6_ARGS(raw_)); \
    } else {                                                                                                 \
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: " what "IPv4 addr [" KALVOR_IPV4_FMT "]", KALVOR_IPV4_ARGS(raw_)); \
    }                                                                                                        \
  } while (0)

KALVOR_API int kalvor_nl_decode_kalvor_event(const void *buf, uint32_t len, kalvor_nl_event_info *event_info) {
  kalvor_assert(buf != nullptr);
  kalvor_assert(event_info != nullptr);
  event_info->param_mask = 0;
  auto *record = reinterpret_cast<uint8_t *>(event_info);
  // Every attribute line is a medium-level message: one routing test for the
  // whole block spares a dozen reloads of the routing globals per event.
  const bool log_attrs = KALVOR_LOG_WANTED(KALVOR_LOG_MEDIUM);
  kalvor::attr_cursor cursor{kalvor::bytes_of(buf, len)};
  for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
    // A short attribute fills what it carries and zeroes the rest of the field.
    if (attr.type == KALVOR_NL_ATTR_EVENT) {
      kalvor::copy_clamped(&event_info->event, sizeof event_info->event, attr.payload);
    } else if (const event_field *field = find_event_field(attr.type); field != nullptr) {
      kalvor::copy_clamped(record + field->offset, field->size, attr.payload);
      event_info->param_mask |= field->bit;
    } else {
      kalvor_log(KALVOR_LOG_ERROR, "unsupported attribute type %d, ignoring", attr.type);
      continue;
    }
    if (attr.type == KALVOR_NL_ATTR_ADDR_INFO) {
      event_info->param_mask |= KALVOR_EVT_PARAM_ADDR_MASK;
      if (event_info->addr_info.cache_info.cstamp != 0) event_info->param_mask |= KALVOR_EVT_PARAM_ADDR_CACHE;
    }
    if (!log_attrs) continue;
    const kalvor_nl_event_info &event = *event_info;
    switch (attr.type) {
    case KALVOR_NL_ATTR_EVENT:
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: Event 0x%x\n", event.event);
      break;
    case KALVOR_NL_ATTR_LINK:
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: Link 0x%x\n", event.link);
      break;
    case KALVOR_NL_ATTR_FLOW_INFO:
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: FlowID 0x%08lx\n", static_cast<unsigned long>(event.flow_info.flow_id));
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: FlowType %d\n", event.flow_info.flow_type);
      break;
    case KALVOR_NL_ATTR_ADDR_INFO: {
      const kalvor_evt_addr_info &info = event.addr_info;
      KALVOR_LOG_EVENT_ADDR("IfaceAddress", info.addr);
      if (address_family(info.addr) == AF_INET) {
        const auto *mask = reinterpret_cast<const uint8_t *>(&info.mask);
        kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: IfaceAddressMaskIPv4 addr [" KALVOR_IPV4_FMT "]",
                   KALVOR_IPV4_ARGS(mask));
      } else {
        kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: IfaceAddressMask=%d", static_cast<int>(info.mask));
      }
      if (info.cache_info.cstamp != 0) {
        kalvor_log(KALVOR_LOG_MEDIUM,
                   "Attribute: Address Cache Info - prefered=%d valid=%d cstamp=0x%x tstamp=0x%x\n",
                   static_cast<int>(info.cache_info.prefered), static_cast<int>(info.cache_info.valid),
                   info.cache_info.cstamp, info.cache_info.tstamp);
      }
      break;
    }
    case KALVOR_NL_ATTR_GTWY_INFO:
      KALVOR_LOG_EVENT_ADDR("GatewayAddress", event.gtwy_info.addr);
      if (address_family(event.gtwy_info.addr) == AF_INET6) {
        kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: GatewayAddressMask=%d", static_cast<int>(event.gtwy_info.mask));
      }
      break;
    case KALVOR_NL_ATTR_DNSP_ADDR:
      KALVOR_LOG_EVENT_ADDR("DNSPrimaryAddress", event.dnsp_addr);
      break;
    case KALVOR_NL_ATTR_DNSS_ADDR:
      KALVOR_LOG_EVENT_ADDR("DNSSecondaryAddress", event.dnss_addr);
      break;
    case KALVOR_NL_ATTR_DEV_NAME:
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: DeviceName=%.16s", event.dev_name);
      break;
    case KALVOR_NL_ATTR_USER_CMD:
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: User command=%d", static_cast<int>(event.user_cmd));
      break;
    case KALVOR_NL_ATTR_CMD_DATA:
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: cmd_data cmd_id[%d] pid[%d] txn_id[%d] txn_status[%d]",
                 static_cast<int>(event.cmd_data.cmd_id), static_cast<int>(event.cmd_data.pid),
                 static_cast<int>(event.cmd_data.txn_id), static_cast<int>(event.cmd_data.txn_status));
      break;
    case KALVOR_NL_ATTR_MTU:
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: MTU=%d", static_cast<int>(event.mtu));
      break;
    default:
      break;
    }
  }
  return 0;
}
#undef KALVOR_LOG_EVENT_ADDR

}  // extern "C"

// ============================================================================
// Netlink sockets, message buffers, send and receive, the socket listener
// ============================================================================

static_assert(sizeof(struct sockaddr_nl) == 12);
static_assert(sizeof(struct nlmsghdr) == 16);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<bool>::is_always_lock_free);
static_assert(std::atomic_ref<int>::is_always_lock_free);
static_assert(std::atomic_ref<kalvor_socklthrd_read_cb>::is_always_lock_free);

extern "C" {
KALVOR_API uint32_t nl_seqno = 0;
}

namespace {

constexpr uint32_t kTransportPortMask = 0x7fffffffu;
constexpr uint32_t kTransportHdrLen = sizeof(struct nlmsghdr);

uint32_t transport_own_port() { return static_cast<uint32_t>(getpid()) & kTransportPortMask; }

constexpr uint32_t transport_align4(uint32_t n) { return (n + 3u) & ~3u; }

// strerror_r comes in a GNU and an XSI flavour; take whichever the C library has.
[[maybe_unused]] const char *transport_pick_error(int rc, const char *buf) { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char *transport_pick_error(const char *text, const char *) { return text; }
const char *transport_error_text(int err, char *buf, size_t len) {
  return transport_pick_error(strerror_r(err, buf, len), buf);
}

// Receive buffer of a listener's socket. The kernel's default (rmem_default,
// commonly 208 KiB) holds about 250 small or 160 full-size event datagrams,
// and a daemon multicasts a burst of link events faster than a client thread
// that is off the processor for a moment reads them; netlink drops whatever
// does not fit. 1 MiB, which the kernel doubles for its bookkeeping, holds
// 1,600 full-size or 2,500 small events even while the reader does not run at
// all. It is memory the kernel takes only while datagrams are queued.
constexpr int kListenerRcvBuf = 1 << 20;

// Past net.core.rmem_max only with CAP_NET_ADMIN; without it SO_RCVBUF gets
// as much as that limit allows. A socket that keeps the default still works.
void listener_grow_rcvbuf(int fd) {
  const int size = kListenerRcvBuf;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) return;
  kalvor_log_sys_err("cannot enlarge nl sock receive buffer:");
}

// Overruns of receive buffers in this process.
std::atomic<uint32_t> transport_overruns{0};

// The kernel reports an overrun of a netlink socket's receive buffer once,
// as ENOBUFS from the next receive; the datagrams that did not fit are gone.
// Lost events must never go unnoticed, so each overrun gets a line with the
// count so far and, where the kernel tells it, the datagrams dropped.
void transport_report_overrun(int fd) {
  const uint32_t overruns = transport_overruns.fetch_add(1, std::memory_order_relaxed) + 1;
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof meminfo;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &len) == 0 &&
      len >= (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
    kalvor_log(KALVOR_LOG_ERROR,
               "Receive buffer overrun on fd %d, %u overruns so far: datagrams were lost (%u dropped on this "
               "socket)\n",
               fd, overruns, meminfo[SK_MEMINFO_DROPS]);
  } else {
    kalvor_log(KALVOR_LOG_ERROR, "Receive buffer overrun on fd %d, %u overruns so far: datagrams were lost\n", fd,
               overruns);
  }
}

std::atomic_ref<bool> listener_running(kalvor_socklthrd_info &info) { return std::atomic_ref<bool>(info.running); }
std::atomic_ref<uint32_t> listener_holds(kalvor_socklthrd_info &info) {
  return std::atomic_ref<uint32_t>(info.wake_holds);
}

// What the thread is doing with its table, as far as closing the socket is
// concerned. Teardown closes the socket itself unless a pass is being served;
// then it hands the descriptor over and the thread closes it after the pass.
enum listener_pass_stage : uint32_t {
  kListenerIdle = 0,          // waiting, or between passes
  kListenerServing = 1,       // calling callbacks
  kListenerClosePending = 2,  // serving, and deferred_fd is the thread's to close
  kListenerClosed = 3,        // teardown has closed the socket or handed it over
};

std::atomic_ref<uint32_t> listener_pass_state(kalvor_socklthrd_info &info) {
  return std::atomic_ref<uint32_t>(info.pass_state);
}

// The wake-up eventfd is shared by the listener thread and a teardown that
// signals it. Neither may close it while the other can still touch it, and
// teardown does not wait for the thread, so the descriptor is counted: the
// thread holds it from start until it leaves its loop, a teardown while it
// signals, and the last one to let go closes it.
bool listener_wake_hold(kalvor_socklthrd_info &info) {
  auto holds = listener_holds(info);
  uint32_t seen = holds.load(std::memory_order_acquire);
  while (seen != 0) {
    if (holds.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
  return false;
}

void listener_wake_drop(kalvor_socklthrd_info &info) {
  const int fd = info.wake_fd;
  if (listener_holds(info).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    info.wake_fd = -1;
    close(fd);
  }
}

void listener_wake_signal(int fd) {
  const uint64_t one = 1;
  // Can only fail when the counter is already huge, which wakes the thread just as well.
  [[maybe_unused]] const ssize_t rc = write(fd, &one, sizeof one);
}

void listener_wake_drain(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t rc = read(fd, &count, sizeof count);
}

// Serves every table entry whose descriptor select reported, in table order.
// Teardown may blank an entry meanwhile: the callback is read before the
// descriptor, so a blanked callback comes with the blanked descriptor.
void listener_serve(kalvor_socklthrd_info &info, const fd_set &ready) {
  for (uint32_t i = 0; i < info.fd_count; ++i) {
    kalvor_socklthrd_fd_entry &entry = info.fd_table[i];
    const kalvor_socklthrd_read_cb cb = std::atomic_ref<kalvor_socklthrd_read_cb>(entry.read_cb).load();
    const int fd = std::atomic_ref<int>(entry.fd).load();
    if (fd < 0 || fd >= FD_SETSIZE || !FD_ISSET(fd, &ready)) continue;
    if (cb == nullptr) {
      kalvor_log(KALVOR_LOG_ERROR, "No function available to processpackets. This should not happen");
    } else if (cb(fd) != 0) {
      kalvor_log(KALVOR_LOG_ERROR, "Error on read callback[%d] fd=%d\n", static_cast<int>(i), fd);
    }
  }
}

void listener_reset(kalvor_socklthrd_info &info, kalvor_socklthrd_fd_entry *table, uint32_t capacity) {
  info.fd_table = table;
  info.fd_capacity = capacity;
  info.fd_count = 0;
  info.max_fd = 0;
  FD_ZERO(&info.read_set);
  info.wake_fd = -1;
  listener_holds(info).store(0, std::memory_order_release);
  info.deferred_fd = -1;
  listener_pass_state(info).store(kListenerIdle, std::memory_order_release);
}

// One pass over the table, unless teardown closed the socket since the wait
// returned; a socket handed over during the pass is closed right after it.
void listener_run_pass(kalvor_socklthrd_info &info, const fd_set &ready) {
  auto state = listener_pass_state(info);
  uint32_t expected = kListenerIdle;
  if (!state.compare_exchange_strong(expected, kListenerServing, std::memory_order_acq_rel)) return;
  listener_serve(info, ready);
  expected = kListenerServing;
  if (!state.compare_exchange_strong(expected, kListenerIdle, std::memory_order_acq_rel)) {
    close(info.deferred_fd);
    info.deferred_fd = -1;
    state.store(kListenerClosed, std::memory_order_release);
  }
}

// Teardown's side: true when the caller is to close the socket now, false
// when the running pass will close it.
bool listener_close_now(kalvor_socklthrd_info &info, int fd) {
  auto state = listener_pass_state(info);
  uint32_t seen = state.load(std::memory_order_acquire);
  for (;;) {
    if (seen == kListenerIdle) {
      if (state.compare_exchange_weak(seen, kListenerClosed, std::memory_order_acq_rel)) return true;
    } else if (seen == kListenerServing) {
      info.deferred_fd = fd;
      if (state.compare_exchange_weak(seen, kListenerClosePending, std::memory_order_acq_rel)) return false;
    } else {
      return true;  // an earlier teardown already closed or handed over the socket
    }
  }
}

void *kalvor_nl_socklthrd_main(void *arg) {
  auto *info = static_cast<kalvor_socklthrd_info *>(arg);
  kalvor_assert(info != nullptr);
  kalvor_assert(info->fd_table != nullptr);
  kalvor_assert(info->fd_count >= 1);
  // Constant while this thread holds it: start wrote it before creating us.
  const int wake_fd = info->wake_fd;
  // Start raised the flag before creating us; a teardown that came before
  // our first wait ends the thread without one.
  while (listener_running(*info).load(std::memory_order_acquire)) {
    fd_set ready = info->read_set;
    int nfds = info->max_fd;
    if (wake_fd >= 0) {
      FD_SET(wake_fd, &ready);
      if (wake_fd > nfds) nfds = wake_fd;
    }
    const int rc = select(nfds + 1, &ready, nullptr, nullptr, nullptr);
    if (rc < 0) {
      const int err = errno;
      char buf[128];
      kalvor_log(KALVOR_LOG_ERROR, "select returned with errno=[%d,%s]\n", err,
                 transport_error_text(err, buf, sizeof buf));
      // Teardown closes the socket without waiting for us; a wait that began
      // after that fails with EBADF and only means that we are done.
      if (!listener_running(*info).load(std::memory_order_acquire)) break;
      if (err != EINTR) kalvor_fatal("kalvor_nl_socklthrd_main: select failed!");
    } else if (rc == 0) {
      kalvor_log(KALVOR_LOG_HIGH, "select returned with 0");
    } else {
      if (wake_fd >= 0 && FD_ISSET(wake_fd, &ready)) {
        listener_wake_drain(wake_fd);
        FD_CLR(wake_fd, &ready);
      }
      listener_run_pass(*info, ready);
    }
  }
  if (wake_fd >= 0) listener_wake_drop(*info);
  return nullptr;
}

}  // namespace

extern "C" {

// ---- Netlink sockets and message buffers ----------------------------------

KALVOR_API int kalvor_nl_open_sock(kalvor_nl_sk_info *sk, uint32_t protocol, uint32_t groups) {
  kalvor_log_func_entry();
  kalvor_assert(sk != nullptr);
  sk->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, static_cast<int>(protocol));
  if (sk->fd < 0) {
    kalvor_log_sys_err("nl_open_sock: socket failed:");
    kalvor_log_func_exit();
    return -1;
  }
  std::memset(&sk->local_addr, 0, sizeof sk->local_addr);
  std::memset(&sk->peer_addr, 0, sizeof sk->peer_addr);
  sk->local_addr.nl_family = AF_NETLINK;
  sk->local_addr.nl_pid = transport_own_port();
  sk->local_addr.nl_groups = groups;
  if (bind(sk->fd, reinterpret_cast<const struct sockaddr *>(&sk->local_addr), sizeof sk->local_addr) < 0) {
    kalvor_log_sys_err("nl_open_sock: bind failed:");
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API kalvor_nl_msg_buf *kalvor_nl_alloc_msg(uint32_t size) {
  if (size > KALVOR_NL_MSG_MAX_LEN) return nullptr;
  auto *msg = static_cast<kalvor_nl_msg_buf *>(std::malloc(sizeof(kalvor_nl_msg_buf)));
  if (msg == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on msgh kalvor_malloc: %d\n", static_cast<int>(sizeof(kalvor_nl_msg_buf)));
    return nullptr;
  }
  auto *addr = static_cast<struct sockaddr_nl *>(std::malloc(sizeof(struct sockaddr_nl)));
  if (addr == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on nladdr kalvor_malloc: %d\n", static_cast<int>(sizeof(struct sockaddr_nl)));
    std::free(msg);
    return nullptr;
  }
  auto *iov = static_cast<struct iovec *>(std::malloc(sizeof(struct iovec)));
  if (iov == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on iov kalvor_malloc: %d\n", static_cast<int>(sizeof(struct iovec)));
    std::free(addr);
    std::free(msg);
    return nullptr;
  }
  // malloc(0) may return null where it is not an error; one byte keeps a
  // zero-sized buffer allocatable everywhere.
  void *data = std::malloc(size == 0 ? 1 : size);
  if (data == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on buf kalvor_malloc: %d\n", static_cast<int>(size));
    std::free(iov);
    std::free(addr);
    std::free(msg);
    return nullptr;
  }
  std::memset(addr, 0, sizeof *addr);
  addr->nl_family = AF_NETLINK;
  iov->iov_base = data;
  iov->iov_len = size;
  std::memset(msg, 0, sizeof *msg);
  msg->msg_name = addr;
  msg->msg_namelen = sizeof *addr;
  msg->msg_iov = iov;
  msg->msg_iovlen = 1;
  msg->msg_control = nullptr;
  msg->msg_controllen = 0;
  msg->msg_flags = 0;
  return msg;
}

KALVOR_API void kalvor_nl_release_msg(kalvor_nl_msg_buf *msg) {
  if (msg == nullptr) return;
  if (msg->msg_iov != nullptr) {
    if (msg->msg_iov->iov_base != nullptr) std::free(msg->msg_iov->iov_base);
    std::free(msg->msg_iov);
  }
  if (msg->msg_name != nullptr) std::free(msg->msg_name);
  std::free(msg);
}

// ---- Netlink send and receive ----------------------------------------------

KALVOR_API int kalvor_nl_send_msg(int fd, uint32_t dst_port, const void *payload, uint16_t len) {
  kalvor_log_func_entry();
  const uint32_t total = transport_align4(kTransportHdrLen + len);
  kalvor_nl_msg_buf *msg = kalvor_nl_alloc_msg(total);
  if (msg == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on kalvor_nl_alloc_msg\n");
    kalvor_log_func_exit();
    return -1;
  }
  auto *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
  addr->nl_family = AF_NETLINK;
  addr->nl_pid = dst_port;
  addr->nl_groups = dst_port == 0 ? KALVOR_NL_EVENT_GROUPS : 0;

  auto *data = static_cast<uint8_t *>(msg->msg_iov->iov_base);
  struct nlmsghdr hdr {};
  hdr.nlmsg_len = total;
  hdr.nlmsg_type = KALVOR_NL_EVENT;
  hdr.nlmsg_flags = 0;
  hdr.nlmsg_seq = std::atomic_ref<uint32_t>(nl_seqno).fetch_add(1) + 1;
  hdr.nlmsg_pid = transport_own_port();
  std::memcpy(data, &hdr, sizeof hdr);
  uint32_t filled = kTransportHdrLen;
  if (payload != nullptr && len != 0) {
    std::memcpy(data + filled, payload, len);
    filled += len;
  }
  // The buffer is fresh heap memory: never hand its old contents to the kernel.
  std::memset(data + filled, 0, total - filled);

  int result = 0;
  const ssize_t sent = sendmsg(fd, msg, 0);
  if (sent <= 0) {
    kalvor_log_sys_err("Writing nl_msg, sendmsg failed:");
    result = -1;
  } else {
    kalvor_log(KALVOR_LOG_MEDIUM, "Generated nl msg, sendmsg returned %d\n", static_cast<int>(sent));
  }
  kalvor_nl_release_msg(msg);
  kalvor_log_func_exit();
  return result;
}

KALVOR_API int kalvor_nl_recv_msg(int fd, kalvor_nl_msg_buf **msg, uint32_t *len) {
  kalvor_assert(msg != nullptr);
  kalvor_assert(len != nullptr);
  kalvor_log_func_entry();
  kalvor_nl_msg_buf *buf = kalvor_nl_alloc_msg(KALVOR_NL_MSG_MAX_LEN);
  const ssize_t got = buf == nullptr ? -1 : recvmsg(fd, buf, 0);
  if (buf == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "failed on kalvor_nl_alloc_msg\n");
  } else if (got <= 0) {
    const int err = errno;
    kalvor_log_sys_err("Received nl_msg, recvmsg failed:");
    if (got < 0 && err == ENOBUFS) transport_report_overrun(fd);
  } else if (buf->msg_namelen != sizeof(struct sockaddr_nl)) {
    kalvor_log(KALVOR_LOG_ERROR, "rcvd msg with namelen != sizeof sockaddr_nl\n");
  } else if ((buf->msg_flags & MSG_TRUNC) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "Rcvd msg truncated!\n");
  } else {
    kalvor_log(KALVOR_LOG_MEDIUM, "Received nl msg, recvmsg returned %d\n", static_cast<int>(got));
    *msg = buf;
    *len = static_cast<uint32_t>(got);
    kalvor_log_func_exit();
    return 0;
  }
  kalvor_nl_release_msg(buf);
  *msg = nullptr;
  *len = 0;
  kalvor_log_func_exit();
  return -1;
}

// ---- Socket listener thread -------------------------------------------------

KALVOR_API int kalvor_nl_socklthrd_init(kalvor_socklthrd_info *info, kalvor_socklthrd_fd_entry *table,
                                        uint32_t capacity) {
  kalvor_log_func_entry();
  if (info == nullptr || table == nullptr) {
    kalvor_log_func_exit();
    return -1;
  }
  listener_reset(*info, table, capacity);
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_nl_socklthrd_addfd(kalvor_socklthrd_info *info, int fd, kalvor_socklthrd_read_cb cb) {
  kalvor_log_func_entry();
  // A descriptor outside the read set's range cannot be waited on.
  if (info == nullptr || info->fd_table == nullptr || info->fd_count >= info->fd_capacity || fd < 0 ||
      fd >= FD_SETSIZE) {
    kalvor_log_func_exit();
    return -1;
  }
  FD_SET(fd, &info->read_set);
  kalvor_socklthrd_fd_entry &entry = info->fd_table[info->fd_count];
  entry.fd = fd;
  entry.read_cb = cb;
  info->fd_count += 1;
  if (fd > info->max_fd) info->max_fd = fd;
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_nl_socklthrd_start(kalvor_socklthrd_info *info) {
  kalvor_log_func_entry();
  if (info == nullptr || info->fd_table == nullptr || info->fd_count == 0) {
    kalvor_log_func_exit();
    return -1;
  }
  // One thread per record: a listener that still holds its wake-up
  // descriptor has not ended yet.
  if (listener_holds(*info).load(std::memory_order_acquire) != 0) {
    kalvor_log_func_exit();
    return -1;
  }
  listener_running(*info).store(true, std::memory_order_release);
  // Without a wake-up descriptor that fits the read set the thread could
  // not be stopped promptly: treat it like a thread that cannot be created.
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0 || wake_fd >= FD_SETSIZE) {
    if (wake_fd >= 0) close(wake_fd);
    kalvor_log_func_exit();
    return -1;
  }
  info->wake_fd = wake_fd;
  info->deferred_fd = -1;
  listener_pass_state(*info).store(kListenerIdle, std::memory_order_release);
  listener_holds(*info).store(1, std::memory_order_release);
  if (pthread_create(&info->thread, nullptr, kalvor_nl_socklthrd_main, info) != 0) {
    listener_holds(*info).store(0, std::memory_order_release);
    info->wake_fd = -1;
    close(wake_fd);
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log_func_exit();
  return 0;
}

// ---- Listener setup and teardown --------------------------------------------

KALVOR_API int kalvor_nl_listener_init(kalvor_socklthrd_info *info, kalvor_socklthrd_fd_entry *table,
                                       uint32_t capacity, kalvor_nl_sk_info *sk, uint32_t protocol, uint32_t groups,
                                       kalvor_socklthrd_read_cb cb) {
  kalvor_log_func_entry();
  if (info == nullptr || table == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "cannot init sock listener thread\n");
    kalvor_log_func_exit();
    return -1;
  }
  listener_reset(*info, table, capacity);
  if (kalvor_nl_open_sock(sk, protocol, groups) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "cannot open nl routing sock\n");
    kalvor_log_func_exit();
    return -1;
  }
  listener_grow_rcvbuf(sk->fd);
  if (kalvor_nl_socklthrd_addfd(info, sk->fd, cb) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "cannot add nl routing sock for reading\n");
    kalvor_log_func_exit();
    return -1;
  }
  if (kalvor_nl_socklthrd_start(info) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "cannot start sock listener thread\n");
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log_func_exit();
  return 0;
}

KALVOR_API int kalvor_nl_listener_teardown(kalvor_socklthrd_info *info, kalvor_nl_sk_info *sk) {
  kalvor_log_func_entry();
  kalvor_assert(info != nullptr);
  kalvor_assert(sk != nullptr);
  // Holding the wake-up descriptor keeps it open even if the thread ends
  // right after the flag is cleared.
  const bool wake = listener_wake_hold(*info);
  listener_running(*info).store(false, std::memory_order_release);
  if (info->fd_table != nullptr) {
    for (uint32_t i = 0; i < info->fd_count; ++i) {
      kalvor_socklthrd_fd_entry &entry = info->fd_table[i];
      std::atomic_ref<int> entry_fd(entry.fd);
      if (entry_fd.load() != sk->fd) continue;
      // Descriptor first: the listener reads the callback first (listener_serve).
      entry_fd.store(0);
      std::atomic_ref<kalvor_socklthrd_read_cb>(entry.read_cb).store(nullptr);
    }
  }
  // While the thread runs, a callback may be about to read the socket: then
  // the thread closes it after the pass instead of this call.
  const bool close_now = !wake || listener_close_now(*info, sk->fd);
  if (wake) {
    listener_wake_signal(info->wake_fd);
    listener_wake_drop(*info);
  }
  if (close_now && close(sk->fd) != 0) {
    kalvor_log(KALVOR_LOG_ERROR, "cannot close nl routing sock\n");
    kalvor_log_func_exit();
    return -1;
  }
  kalvor_log_func_exit();
  return 0;
}

}  // extern "C"

// ============================================================================
// Decoding of received datagrams: the dispatcher and the address decoder
// ============================================================================

// The kernel structures the decoders copy, at the sizes their messages carry.
static_assert(sizeof(struct ifinfomsg) == 16);
static_assert(sizeof(struct ifaddrmsg) == 8);
static_assert(sizeof(struct ifa_cacheinfo) == 16);
static_assert(sizeof(kalvor_addr_cache_info) == sizeof(struct ifa_cacheinfo));
static_assert(sizeof(struct ifla_cacheinfo) == 16);
static_assert(sizeof(struct prefixmsg) == 12);
static_assert(sizeof(struct prefix_cacheinfo) == 8);
static_assert(sizeof(kalvor_nl_prefix_data) == 24);
static_assert(offsetof(kalvor_nl_prefix_data, prefix) == 8);
static_assert(sizeof(struct xfrm_aevent_id) == 48);
static_assert(sizeof(struct xfrm_replay_state) == 12);

namespace {

using kalvor::bytes;

// Message types the dispatcher knows, as plain numbers (it cannot tell the
// netlink family of a datagram apart).
constexpr uint16_t kDecodeTypeNewLink = 16;
constexpr uint16_t kDecodeTypeDelLink = 17;
constexpr uint16_t kDecodeTypeNewAddr = 20;
constexpr uint16_t kDecodeTypeDelAddr = 21;
constexpr uint16_t kDecodeTypeNewNeigh = 28;
constexpr uint16_t kDecodeTypeDelNeigh = 29;
constexpr uint16_t kDecodeTypeXfrmNewAe = 30;
constexpr uint16_t kDecodeTypeNewPrefix = 52;
static_assert(kDecodeTypeNewLink == RTM_NEWLINK && kDecodeTypeDelLink == RTM_DELLINK);
static_assert(kDecodeTypeNewAddr == RTM_NEWADDR && kDecodeTypeDelAddr == RTM_DELADDR);
static_assert(kDecodeTypeNewNeigh == RTM_NEWNEIGH && kDecodeTypeDelNeigh == RTM_DELNEIGH);
static_assert(kDecodeTypeXfrmNewAe == XFRM_MSG_NEWAE && kDecodeTypeNewPrefix == RTM_NEWPREFIX);

// Offsets within a message.
constexpr size_t kDecodeAddrAttrOffset = kalvor::kNlmsgHdrLen + sizeof(struct ifaddrmsg);  // 24
constexpr size_t kDecodePrefixAttrOffset = kalvor::kNlmsgHdrLen + sizeof(struct prefixmsg);  // 28
constexpr size_t kDecodeXfrmAttrOffset = kalvor::kNlmsgHdrLen + sizeof(struct xfrm_aevent_id);  // 64
constexpr uint16_t kDecodeXfrmReplayValLen = kalvor::kAttrHdrLen + sizeof(struct xfrm_replay_state);  // 16
static_assert(kDecodeAddrAttrOffset == 24 && kDecodePrefixAttrOffset == 28 && kDecodeXfrmAttrOffset == 64);

// Attribute types of address messages, and the link-message numbers the
// decoder applies to them as well.
constexpr uint16_t kDecodeIflaProtinfo = 12;
constexpr uint16_t kDecodeIflaOperstate = 16;
constexpr uint16_t kDecodeIflaLinkmode = 17;
constexpr uint16_t kDecodeInet6Flags = 1;
constexpr uint16_t kDecodeInet6Cacheinfo = 5;
static_assert(kDecodeIflaProtinfo == IFLA_PROTINFO && kDecodeIflaOperstate == IFLA_OPERSTATE &&
              kDecodeIflaLinkmode == IFLA_LINKMODE);
static_assert(kDecodeInet6Flags == IFLA_INET6_FLAGS && kDecodeInet6Cacheinfo == IFLA_INET6_CACHEINFO);

// The bytes of b from off on; empty when b is shorter.
bytes decode_tail(bytes b, size_t off) { return off < b.size() ? b.subspan(off) : bytes{}; }

// The first payload byte, 0 when there is none.
unsigned decode_first_byte(bytes payload) { return payload.empty() ? 0u : payload[0]; }

// ---- Flag names of the log lines ----------------------------------------------

constexpr std::array<const char *, 18> kDecodeLinkFlagNames = {
    "UP ",       "BROADCAST ", "DEBUG ",   "LOOPBACK ",  "POINTOPOINT ", "NOTRAILERS ",
    "RUNNING ",  "NOARP ",     "PROMISC ", "ALLMULTI ",  "MASTER ",      "SLAVE ",
    "MULTICAST ", "PORTSEL ",  "AUTOMEDIA ", "DYNAMIC ", "LOWER_UP ",    "DORMANT ",
};

const char *decode_link_flag(uint32_t flags, unsigned bit) {
  return (flags & (1u << bit)) != 0 ? kDecodeLinkFlagNames[bit] : "";
}

#define KALVOR_DECODE_LINK_FLAGS(v)                                                                          \
  decode_link_flag(v, 0), decode_link_flag(v, 1), decode_link_flag(v, 2), decode_link_flag(v, 3),            \
      decode_link_flag(v, 4), decode_link_flag(v, 5), decode_link_flag(v, 6), decode_link_flag(v, 7),        \
      decode_link_flag(v, 8), decode_link_flag(v, 9), decode_link_flag(v, 10), decode_link_flag(v, 11),      \
      decode_link_flag(v, 12), decode_link_flag(v, 13), decode_link_flag(v, 14), decode_link_flag(v, 15),    \
      decode_link_flag(v, 16), decode_link_flag(v, 17)

const char *decode_addr_flag(uint8_t flags, uint8_t bit, const char *name) { return (flags & bit) != 0 ? name : ""; }

// ---- Address messages -----------------------------------------------------------

// Fills an address field in the address convention: the message's family in
// the first two bytes, the attribute's raw bytes from byte 2, the rest zero.
void decode_store_address(struct sockaddr_storage &field, uint8_t family, bytes payload) {
  // The field is zeroed with plain 8-byte stores first: GCC makes a memset of
  // the rest (or of the whole field) a rep stos, which alone costs more than
  // all the rest of an address attribute.
  auto *words = reinterpret_cast<uint8_t *>(&field);
  constexpr uint64_t zero = 0;
#pragma GCC unroll 16
  for (size_t off = 0; off < sizeof field; off += sizeof zero) std::memcpy(words + off, &zero, sizeof zero);
  const uint16_t fam = family;
  std::memcpy(&field, &fam, sizeof fam);
  const size_t room = sizeof field - sizeof fam;
  kalvor::copy_clamped(words + sizeof fam, payload.size() < room ? payload.size() : room, payload);
}

const uint8_t *decode_raw_address(const struct sockaddr_storage &field) {
  return reinterpret_cast<const uint8_t *>(&field) + sizeof(uint16_t);
}

// ---- Dispatcher steps -------------------------------------------------------------
// Every line is logged from the step's own body, so that it carries the step's
// name; the walks therefore use the pull-style cursors.

// The link header of RTM_NEWLINK and RTM_DELLINK; the attributes are not decoded.
void kalvor_nl_decode_rtm_link(bytes message, struct ifinfomsg &link_info) {
  kalvor_log_func_entry();
  kalvor::copy_clamped(&link_info, sizeof link_info, decode_tail(message, kalvor::kNlmsgHdrLen));
  kalvor_log(KALVOR_LOG_MEDIUM,
             "Metainfo:  Index=%d Family=%d Type=0x%x Change=[0x%x]%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s "
             "Flags=[0x%x]%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s\n",
             link_info.ifi_index, link_info.ifi_family, static_cast<unsigned>(link_info.ifi_type),
             link_info.ifi_change, KALVOR_DECODE_LINK_FLAGS(link_info.ifi_change), link_info.ifi_flags,
             KALVOR_DECODE_LINK_FLAGS(link_info.ifi_flags));
  kalvor_log_func_exit();
}

// XFRM_MSG_NEWAE: the replay state from the first 16-byte XFRMA_REPLAY_VAL,
// and the xfrm_aevent_id after the netlink header.
void kalvor_nl_decode_xfrm_msg(bytes message, kalvor_nl_xfrm_info &xfrm_info) {
  kalvor_log_func_entry();
  kalvor_log(KALVOR_LOG_MEDIUM, "kalvor_nl_decode_xfrm_msg ENTRY");
  if (message.size() >= kDecodeXfrmAttrOffset + kalvor::kAttrHdrLen) {
    kalvor::attr_cursor cursor{message.subspan(kDecodeXfrmAttrOffset)};
    for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
      if (attr.type != XFRMA_REPLAY_VAL || attr.payload.size() + kalvor::kAttrHdrLen != kDecodeXfrmReplayValLen) {
        continue;
      }
      std::unique_ptr<struct xfrm_replay_state, decltype(&std::free)> replay(
          static_cast<struct xfrm_replay_state *>(std::malloc(sizeof(struct xfrm_replay_state))), &std::free);
      if (replay == nullptr) {
        kalvor_log(KALVOR_LOG_ERROR, "Failed to allocate memory for xfrm replay struct");
        break;
      }
      kalvor::copy_clamped(replay.get(), sizeof *replay, attr.payload);
      xfrm_info.replay_state = *replay;
      break;
    }
  }
  kalvor::copy_clamped(&xfrm_info.aevent_id, sizeof xfrm_info.aevent_id, decode_tail(message, kalvor::kNlmsgHdrLen));
  kalvor_log_func_exit();
}

// RTM_NEWPREFIX: the prefixmsg and its address and cache-info attributes.
void kalvor_nl_decode_rtm_prefix(bytes message, kalvor_nl_prefix_info &prefix_info) {
  kalvor_log_func_entry();
  std::memset(&prefix_info, 0, sizeof prefix_info);
  kalvor_log(KALVOR_LOG_MEDIUM, "Processing RTM_NEWPREFIX\n");
  kalvor::copy_clamped(&prefix_info.pfx_hdr, sizeof prefix_info.pfx_hdr, decode_tail(message, kalvor::kNlmsgHdrLen));
  kalvor::attr_cursor cursor{decode_tail(message, kDecodePrefixAttrOffset)};
  for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
    switch (attr.type) {
    case PREFIX_CACHEINFO:
      kalvor::copy_clamped(&prefix_info.pfx_cache_info, sizeof prefix_info.pfx_cache_info, attr.payload);
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: Prefix Cache Info - preferred=0x%x valid=0x%x\n",
                 prefix_info.pfx_cache_info.preferred_time, prefix_info.pfx_cache_info.valid_time);
      break;
    case PREFIX_ADDRESS: {
      // The bare prefix lands at the start of pfx_data; the lines read the
      // record as the option layout all the same.
      kalvor::copy_clamped(&prefix_info.pfx_data, sizeof prefix_info.pfx_data, attr.payload);
      const kalvor_nl_prefix_data &data = prefix_info.pfx_data;
      kalvor_log(KALVOR_LOG_MEDIUM,
                 "Attribute: Prefix Info - type=%d length=%d prefix_len=%d valid=%d autoconf=%d onlink=%d "
                 "prefered=%d\n",
                 data.type, data.length, data.prefix_len, data.valid, (data.flags & KALVOR_PFX_FLAG_AUTOCONF) != 0,
                 (data.flags & KALVOR_PFX_FLAG_ONLINK) != 0, data.prefered);
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: PrefixIPv6 addr [" KALVOR_IPV6_FMT "]", KALVOR_IPV6_ARGS(data.prefix));
      break;
    }
    default:
      kalvor_log(KALVOR_LOG_ERROR, "Unsupported attribute type, ignoring 0x%x\n", static_cast<unsigned>(attr.type));
      break;
    }
  }
  kalvor_log_func_exit();
}

// The length handed to the address decoder; a message can never exceed what
// an int32_t holds there, so larger ones are cut rather than made negative.
int32_t decode_addr_len(size_t len) { return len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len); }

}  // namespace

extern "C" {

KALVOR_API void kalvor_nl_decode_rtm_addr(const void *msg, int32_t len, kalvor_nl_addr_info *addr_info) {
  kalvor_assert(msg != nullptr);
  kalvor_assert(addr_info != nullptr);
  kalvor_log_func_entry();
  // A negative length is no bytes at all.
  const bytes message = kalvor::bytes_of(msg, len > 0 ? static_cast<size_t>(len) : 0);
  kalvor_nl_addr_info &info = *addr_info;
  kalvor::copy_clamped(&info.hdr, sizeof info.hdr, decode_tail(message, kalvor::kNlmsgHdrLen));
  const uint8_t flags = info.hdr.ifa_flags;
  kalvor_log(KALVOR_LOG_MEDIUM, "Metainfo:  Family=%d PrefixLen=%d Scope=0x%x Index=%d Flags=[0x%x]%s%s%s%s%s%s%s%s\n",
             info.hdr.ifa_family, info.hdr.ifa_prefixlen, static_cast<unsigned>(info.hdr.ifa_scope),
             static_cast<int>(info.hdr.ifa_index), static_cast<unsigned>(flags),
             decode_addr_flag(flags, IFA_F_TEMPORARY, "TEMPORARY "),
             decode_addr_flag(flags, IFA_F_HOMEADDRESS, "HOMEADDRESS "),
             decode_addr_flag(flags, IFA_F_OPTIMISTIC, "OPTIMISTIC "), decode_addr_flag(flags, IFA_F_NODAD, "NODAD "),
             decode_addr_flag(flags, IFA_F_DADFAILED, "DADFAILED "),
             decode_addr_flag(flags, IFA_F_DEPRECATED, "DEPRECATED "),
             decode_addr_flag(flags, IFA_F_TENTATIVE, "TENTATIVE "),
             decode_addr_flag(flags, IFA_F_PERMANENT, "PERMANENT "));
  info.param_mask = 0;
  const uint8_t family = info.hdr.ifa_family;

// Stores an address attribute into its field and logs it in the form of the
// message's family.
#define KALVOR_DECODE_ADDRESS(name, member, bit)                                                              \
  do {                                                                                                        \
    decode_store_address(info.member, family, attr.payload);                                                  \
    info.param_mask |= (bit);                                                                                 \
    const uint8_t *raw = decode_raw_address(info.member);                                                     \
    if (family == AF_INET6) {                                                                                 \
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: " name "IPv6 addr [" KALVOR_IPV6_FMT "]", KALVOR_IPV6_ARGS(raw)); \
    } else {                                                                                                  \
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: " name "IPv4 addr [" KALVOR_IPV4_FMT "]", KALVOR_IPV4_ARGS(raw)); \
    }                                                                                                         \
  } while (0)

  // An IPv4 message keeps its first address attribute, any other its last.
  bool ipv4_addr_taken = false;
  kalvor::attr_cursor cursor{decode_tail(message, kDecodeAddrAttrOffset)};
  for (kalvor::attr attr; kalvor::next_attr(cursor, attr);) {
    switch (attr.type) {
    case IFA_ADDRESS:
      if (ipv4_addr_taken) {
        uint8_t raw[4];
        kalvor::copy_clamped(raw, sizeof raw, attr.payload);
        kalvor_log(KALVOR_LOG_MEDIUM, "Received another address.");
        kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: PrefixIPV4 IPv4 addr [" KALVOR_IPV4_FMT "]", KALVOR_IPV4_ARGS(raw));
        break;
      }
      KALVOR_DECODE_ADDRESS("Prefix", addr, KALVOR_ADDR_PARAM_ADDRESS);
      ipv4_addr_taken = family == AF_INET;
      break;
    case IFA_LOCAL:
      KALVOR_DECODE_ADDRESS("Local", local_addr, KALVOR_ADDR_PARAM_LOCAL);
      break;
    case IFA_LABEL:
      kalvor::copy_clamped(info.label, sizeof info.label, attr.payload);
      info.label[sizeof info.label - 1] = '\0';
      info.param_mask |= KALVOR_ADDR_PARAM_LABEL;
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: Label name %s\n", info.label);
      break;
    case IFA_BROADCAST:
      KALVOR_DECODE_ADDRESS("Broadcast", bcast_addr, KALVOR_ADDR_PARAM_BROADCAST);
      break;
    case IFA_ANYCAST:
      KALVOR_DECODE_ADDRESS("Anycast", acast_addr, KALVOR_ADDR_PARAM_ANYCAST);
      break;
    case IFA_CACHEINFO:
      kalvor::copy_clamped(&info.cache_info, sizeof info.cache_info, attr.payload);
      info.param_mask |= KALVOR_ADDR_PARAM_CACHE_INFO;
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: Address Cache Info - prefered=%d valid=%d cstamp=0x%x tstamp=0x%x\n",
                 static_cast<int>(info.cache_info.prefered), static_cast<int>(info.cache_info.valid),
                 info.cache_info.cstamp, info.cache_info.tstamp);
      break;
    case IFA_MULTICAST:
      KALVOR_DECODE_ADDRESS("Multicast", mcast_addr, KALVOR_ADDR_PARAM_MULTICAST);
      break;
    case kDecodeIflaProtinfo: {
      // The nested inet6 attributes of a link message.
      info.proto_mask = 0;
      kalvor::attr_cursor nested_cursor{attr.payload};
      for (kalvor::attr nested; kalvor::next_attr(nested_cursor, nested);) {
        switch (nested.type) {
        case kDecodeInet6Flags:
          kalvor::copy_clamped(&info.inet6_flags, sizeof info.inet6_flags, nested.payload);
          info.param_mask |= KALVOR_ADDR_PARAM_INET6_FLAGS;
          break;
        case 2:
        case 3:
        case 4:
          break;
        case kDecodeInet6Cacheinfo:
          kalvor::copy_clamped(&info.inet6_cache_info, sizeof info.inet6_cache_info, nested.payload);
          info.proto_mask |= KALVOR_ADDR_PROTO_PARAM_CACHE_INFO;
          kalvor_log(KALVOR_LOG_MEDIUM,
                     "Attribute: Address Cache Info - max_reasm_len=%d tstamp=0x%x reachable_time=0x%x "
                     "retrans_time=0x%x\n",
                     static_cast<int>(info.inet6_cache_info.max_reasm_len), info.inet6_cache_info.tstamp,
                     info.inet6_cache_info.reachable_time, info.inet6_cache_info.retrans_time);
          break;
        default:
          kalvor_log(KALVOR_LOG_ERROR, "Unsupported attribute type, ignoring 0x%x\n",
                     static_cast<unsigned>(nested.type));
          break;
        }
      }
      break;
    }
    case kDecodeIflaOperstate:
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: OperState: %d\n", decode_first_byte(attr.payload));
      break;
    case kDecodeIflaLinkmode:
      kalvor_log(KALVOR_LOG_MEDIUM, "Attribute: LinkMode: %d\n", decode_first_byte(attr.payload));
      break;
    default:
      kalvor_log(KALVOR_LOG_ERROR, "Unsupported attribute type, ignoring 0x%x\n", static_cast<unsigned>(attr.type));
      break;
    }
  }
#undef KALVOR_DECODE_ADDRESS
  kalvor_log_func_exit();
}

KALVOR_API int kalvor_nl_decode_nlmsg(const void *buf, uint32_t len, kalvor_nl_decoded_msg *msg) {
  kalvor_assert(buf != nullptr);
  kalvor_assert(msg != nullptr);
  kalvor_log_func_entry();
  std::memset(msg, 0, sizeof *msg);
  kalvor::nlmsg_cursor cursor{kalvor::bytes_of(buf, len)};
  for (kalvor::nlmsg current; kalvor::next_nlmsg(cursor, current);) {
    const bytes message = current.message;
    switch (current.type) {
    case KALVOR_NL_EVENT: {
      kalvor_log(KALVOR_LOG_MEDIUM, "Processing KALVOR_NL_EVENT\n");
      const bytes block = message.subspan(kalvor::kNlmsgHdrLen);
      kalvor_nl_decode_kalvor_event(block.data(), static_cast<uint32_t>(block.size()), &msg->event_info);
      msg->param_mask |= KALVOR_NL_PARAM_EVENT;
      break;
    }
    case kDecodeTypeNewLink:
    case kDecodeTypeDelLink:
      kalvor_log(KALVOR_LOG_MEDIUM, "Processing %s\n", current.type == kDecodeTypeNewLink ? "RTM_NEWLINK" : "RTM_DELLINK");
      kalvor_nl_decode_rtm_link(message, msg->link_info);
      msg->param_mask |= KALVOR_NL_PARAM_LINK;
      break;
    case kDecodeTypeNewAddr:
    case kDecodeTypeDelAddr:
      kalvor_log(KALVOR_LOG_MEDIUM, "Processing %s\n", current.type == kDecodeTypeNewAddr ? "RTM_NEWADDR" : "RTM_DELADDR");
      kalvor_nl_decode_rtm_addr(message.data(), decode_addr_len(message.size()), &msg->addr_info);
      msg->param_mask |= KALVOR_NL_PARAM_ADDR;
      break;
    case kDecodeTypeNewNeigh:
    case kDecodeTypeDelNeigh:
      kalvor_log(KALVOR_LOG_MEDIUM, "Received %s, ignoring\n",
                 current.type == kDecodeTypeNewNeigh ? "RTM_NEWNEIGH" : "RTM_DELNEIGH");
      continue;
    case kDecodeTypeXfrmNewAe:
      kalvor_log(KALVOR_LOG_MEDIUM, "Processing XFRM_MSG_NEWAE\n");
      kalvor_nl_decode_xfrm_msg(message, msg->xfrm_info);
      // The replay event stands for the whole datagram.
      msg->param_mask = KALVOR_NL_PARAM_XFRM;
      break;
    case kDecodeTypeNewPrefix:
      kalvor_nl_decode_rtm_prefix(message, msg->prefix_info);
      msg->param_mask |= KALVOR_NL_PARAM_PREFIX;
      break;
    default:
      kalvor_log(KALVOR_LOG_MEDIUM, "Unsupported NetLink message, ignoring type 0x%x\n",
                 static_cast<unsigned>(current.type));
      continue;
    }
    msg->type = current.type;
  }
  kalvor_log_func_exit();
  return 0;
}

}  // extern "C"
