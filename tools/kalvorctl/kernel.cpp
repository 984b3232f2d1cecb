// SPDX-License-Identifier: Apache-2.0
// kalvorctl kernel: the kernel's link, address, prefix and IPsec replay
// notifications as the library decodes them, one line each, with ip
// monitor's object list and dev NAME.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/xfrm.h>
#include <net/if.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "kalvor_netlink.h"
#include "link_attrs.h"

namespace kalvorctl {
namespace {

// Turns the object words into a filter, opens the route and xfrm sockets that filter needs, and
// prints what arrives until a count, a timeout, a stop signal or an output failure ends the loop.
// add_kernel only binds options and stores an action; run_kernel does the work once parsing is
// over. A received datagram goes to print_datagram, which walks its netlink messages, has the
// library decode them, lets apply_filter clear unwanted bits of param_mask and passes the result
// to the renderers. A part is printed only while its bit in that mask is set.
struct kernel_source {
  const char *name;
  const char *what;
  uint32_t protocol;
  uint32_t groups;
  kalvor_nl_sk_info sk;
  bool open;
};

// The receive buffer the library gives its event listener: a burst that
// comes while standard output is slow waits in it instead of being dropped.
constexpr int kReceiveBuffer = 8 << 20;
// Larger than any notification the kernel sends; a longer one is counted
// as unreadable.
constexpr size_t kDatagramMax = 65536;
// Datagrams read for one wake of poll.
constexpr int kBatchMax = 256;

// Objects as `ip monitor` names them; each is one bit of the decoded mask.
struct kernel_object {
  const char *word;
  uint32_t parts;  // KALVOR_NL_PARAM_*
};
constexpr kernel_object kObjects[] = {
    {"link", KALVOR_NL_PARAM_LINK},     {"addr", KALVOR_NL_PARAM_ADDR}, {"address", KALVOR_NL_PARAM_ADDR},
    {"prefix", KALVOR_NL_PARAM_PREFIX}, {"xfrm", KALVOR_NL_PARAM_XFRM},
};
constexpr uint32_t kAllParts =
    KALVOR_NL_PARAM_LINK | KALVOR_NL_PARAM_ADDR | KALVOR_NL_PARAM_PREFIX | KALVOR_NL_PARAM_XFRM;

// dev NAME follows the name: an interface that appears later is followed
// from its first link message, and one that goes is forgotten, so that its
// index may come back under another name.
struct kernel_filter {
  uint32_t parts = kAllParts;
  std::string dev;  // empty: every interface
  int ifindex = 0;  // dev's index while it exists, 0 otherwise
};

// The interface a decoded part concerns; 0 when it names none.
int part_ifindex(const kalvor_nl_decoded_msg &msg, uint32_t part) {
  switch (part) {
    case KALVOR_NL_PARAM_LINK: return msg.link_info.ifi_index;
    case KALVOR_NL_PARAM_ADDR: return static_cast<int>(msg.addr_info.hdr.ifa_index);
    case KALVOR_NL_PARAM_PREFIX: return msg.prefix_info.pfx_hdr.prefix_ifindex;
    default: return 0;
  }
}

// Keeps the parts that the object list and dev NAME ask for.
void apply_filter(kalvor_nl_decoded_msg &msg, const kernel_filter &filter) {
  msg.param_mask &= filter.parts | ~kAllParts;
  if (filter.dev.empty()) return;
  msg.param_mask &= ~(KALVOR_NL_PARAM_XFRM | KALVOR_NL_PARAM_EVENT);
  for (const uint32_t part : {KALVOR_NL_PARAM_LINK, KALVOR_NL_PARAM_ADDR, KALVOR_NL_PARAM_PREFIX}) {
    if ((msg.param_mask & part) != 0 && (filter.ifindex == 0 || part_ifindex(msg, part) != filter.ifindex))
      msg.param_mask &= ~part;
  }
}

// A link message that names dev NAME gives it its index before the
// message is filtered.
void learn_index(kernel_filter &filter, const struct ifinfomsg &link, const link_attrs &attrs) {
  if (!filter.dev.empty() && attrs.ifname && *attrs.ifname == filter.dev) filter.ifindex = link.ifi_index;
}

// After the message: the interface is gone, or has another name now.
void forget_index(kernel_filter &filter, uint32_t nl_type, const struct ifinfomsg &link, const link_attrs &attrs) {
  if (filter.dev.empty() || filter.ifindex == 0 || link.ifi_index != filter.ifindex) return;
  if (nl_type == RTM_DELLINK || (attrs.ifname && *attrs.ifname != filter.dev)) filter.ifindex = 0;
}

// Prints what the library decodes from each netlink message of a datagram;
// returns the number of records printed, or -1 when standard output failed.
int64_t print_datagram(const uint8_t *data, size_t len, bool as_json, const struct timespec *arrival,
                       kernel_filter &filter) {
  int64_t printed = 0;
  size_t off = 0;
  while (len - off >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr hdr;
    std::memcpy(&hdr, data + off, sizeof hdr);
    if (hdr.nlmsg_len < sizeof hdr || hdr.nlmsg_len > len - off) break;
    kalvor_nl_decoded_msg decoded;
    kalvor_nl_decode_nlmsg(data + off, hdr.nlmsg_len, &decoded);
    const link_attrs link = link_message_attrs(data + off, hdr.nlmsg_len);
    const bool is_link = (decoded.param_mask & KALVOR_NL_PARAM_LINK) != 0;
    if (is_link) learn_index(filter, decoded.link_info, link);
    apply_filter(decoded, filter);
    if (is_link) forget_index(filter, hdr.nlmsg_type, decoded.link_info, link);
    if (as_json) {
      for (const auto &part : decoded_parts_json(decoded, link)) {
        if (!print_json(arrival != nullptr ? with_timestamp(part, *arrival) : part)) return -1;
        ++printed;
      }
    } else if (decoded.param_mask != 0) {
      const std::string text = decoded_text(decoded, link);
      if (!print(arrival != nullptr ? stamp_lines(text, stamp_prefix(*arrival)) : text)) return -1;
      ++printed;
    }
    off += NLMSG_ALIGN(hdr.nlmsg_len);
    if (off > len) break;
  }
  return printed;
}

struct kernel_options {
  int64_t count = 0;
  int32_t timeout_ms = -1;
  bool timestamp = false;
  std::vector<std::string> words;  // OBJECT... [dev NAME]
};

// The object list and dev NAME; false with a message for a word it does
// not know.
bool parse_objects(const std::vector<std::string> &words, kernel_filter &filter) {
  uint32_t parts = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string &word = words[i];
    if (word == "dev") {
      if (i + 1 == words.size()) {
        usage_error("dev needs an interface NAME");
        return false;
      }
      const std::string &name = words[++i];
      if (name.empty() || name.size() >= IF_NAMESIZE || name.find('/') != std::string::npos) {
        usage_error("dev '%s' is no interface name (1 to %d characters, no '/')", name.c_str(), IF_NAMESIZE - 1);
        return false;
      }
      filter.dev = name;
      continue;
    }
    if (word == "all") {
      parts |= kAllParts;
      continue;
    }
    const auto *object = std::find_if(std::begin(kObjects), std::end(kObjects),
                                      [&word](const kernel_object &o) { return word == o.word; });
    if (object == std::end(kObjects)) {
      usage_error("unknown object '%s': the objects are link, addr, prefix, xfrm and all, then dev NAME", word.c_str());
      return false;
    }
    parts |= object->parts;
  }
  filter.parts = parts == 0 ? kAllParts : parts;
  return true;
}

int run_kernel(const common_options &options, const kernel_options &opts) {
  library_log log(options);
  const uint64_t count = static_cast<uint64_t>(opts.count);
  const int32_t timeout_ms = opts.timeout_ms;
  kernel_filter filter;
  if (!parse_objects(opts.words, filter)) return kExitUsage;
  uint32_t route_groups = 0;
  if ((filter.parts & KALVOR_NL_PARAM_LINK) != 0) route_groups |= RTMGRP_LINK;
  if ((filter.parts & KALVOR_NL_PARAM_ADDR) != 0) route_groups |= RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if ((filter.parts & KALVOR_NL_PARAM_PREFIX) != 0) route_groups |= RTMGRP_IPV6_PREFIX;
  // The link messages tell which index dev NAME has, whatever is printed.
  if (!filter.dev.empty() && route_groups != 0) route_groups |= RTMGRP_LINK;
  const bool want_xfrm = (filter.parts & KALVOR_NL_PARAM_XFRM) != 0 && filter.dev.empty();
  std::string route_what;
  for (const auto &[part, what] :
       {std::pair{KALVOR_NL_PARAM_LINK, "link"}, std::pair{KALVOR_NL_PARAM_ADDR, "IPv4 and IPv6 address"},
        std::pair{KALVOR_NL_PARAM_PREFIX, "IPv6 prefix"}}) {
    if ((filter.parts & part) != 0) route_what += std::string(route_what.empty() ? "" : ", ") + what;
  }
  route_what += " notifications";
  if (!filter.dev.empty()) route_what += " of " + filter.dev;
  kernel_source sources[] = {
      {"route", route_what.c_str(), NETLINK_ROUTE, route_groups, {}, false},
      {"xfrm", "IPsec replay events", NETLINK_XFRM, 1u << (XFRMNLGRP_AEVENTS - 1), {}, false},
  };
  int opened = 0;
  for (auto &source : sources) {
    if (source.protocol == NETLINK_ROUTE ? route_groups == 0 : !want_xfrm) continue;
    if (kalvor_nl_open_sock(&source.sk, source.protocol, source.groups) == 0) {
      source.open = true;
      ++opened;
      const int size = kReceiveBuffer;
      if (setsockopt(source.sk.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
          setsockopt(source.sk.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        note("the %s socket keeps its default receive buffer (%s): a burst may overrun it", source.name,
             std::strerror(errno));
      }
    } else {
      const int err = errno;
      std::fprintf(stderr, "%s: note: the system refused the %s socket (%s): %s; going on without it%s\n", g_command,
                   source.name, source.what, std::strerror(err),
                   err == EPERM || err == EACCES ? " (it needs CAP_NET_ADMIN in this network namespace)" : "");
    }
  }
  if (opened == 0) {
    error(
        "no kernel notification socket could be opened; run as root, or inside "
        "`unshare --user --map-root-user --net`");
    return kExitFailed;
  }
  const sigset_t stop = block_stop_signals();
  const int sig_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (sig_fd < 0) {
    error("signalfd failed: %s", std::strerror(errno));
    return kExitFailed;
  }
  std::string listening;
  for (const auto &source : sources) {
    if (source.open) listening += std::string(listening.empty() ? "" : "; ") + source.name + ": " + source.what;
  }
  // Looked up once the sockets listen: an interface made meanwhile is not missed.
  if (!filter.dev.empty()) filter.ifindex = static_cast<int>(if_nametoindex(filter.dev.c_str()));
  std::fprintf(stderr, "%s: listening for kernel notifications (%s)%s; Ctrl-C stops\n", g_command, listening.c_str(),
               !filter.dev.empty() && filter.ifindex == 0 ? "; the interface does not exist yet" : "");

  const auto deadline = deadline_after(timeout_ms);
  std::vector<uint8_t> buf(kDatagramMax);
  uint64_t printed = 0;
  uint64_t datagrams = 0;
  uint64_t overruns = 0;    // ENOBUFS: the kernel dropped one or more datagrams
  uint64_t unreadable = 0;  // too long, or a receive error
  bool timed_out = false;
  bool output_failed = false;
  bool stopped = false;
  while (!stopped && (count == 0 || printed < count)) {
    std::vector<struct pollfd> fds;
    std::vector<kernel_source *> owners;
    for (auto &source : sources) {
      if (!source.open) continue;
      fds.push_back({source.sk.fd, POLLIN, 0});
      owners.push_back(&source);
    }
    fds.push_back({sig_fd, POLLIN, 0});
    const int ready = poll(fds.data(), fds.size(), remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      error("poll failed: %s", std::strerror(errno));
      break;
    }
    if (ready == 0) {
      timed_out = true;
      break;
    }
    if ((fds.back().revents & POLLIN) != 0) stopped = true;
    for (size_t i = 0; i < owners.size() && !output_failed; ++i) {
      if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
      // What is queued, up to the count: the sooner it is read, the less
      // overruns. A bounded batch, so that a stop signal is seen in a flood.
      for (int batch = 0; batch < kBatchMax && (count == 0 || printed < count); ++batch) {
        const ssize_t n = recv(owners[i]->sk.fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
          if (errno == ENOBUFS) {
            ++overruns;
          } else {
            ++unreadable;
            error("a datagram on the %s socket could not be received: %s", owners[i]->name, std::strerror(errno));
            break;
          }
          continue;
        }
        ++datagrams;
        if (static_cast<size_t>(n) > buf.size()) {
          ++unreadable;
          error("a datagram of %zd bytes on the %s socket is longer than %zu bytes: not read", n, owners[i]->name,
                buf.size());
          continue;
        }
        const struct timespec arrival = wall_clock();
        const int64_t printed_now = print_datagram(buf.data(), static_cast<size_t>(n), options.json,
                                                   opts.timestamp ? &arrival : nullptr, filter);
        if (printed_now < 0) {
          output_failed = true;
          stopped = true;
          break;
        }
        printed += static_cast<uint64_t>(printed_now);
      }
    }
  }
  for (auto &source : sources) {
    if (source.open) close(source.sk.fd);
  }
  close(sig_fd);
  std::fprintf(stderr, "%s: stopped after %llu record(s) from %llu datagram(s)\n", g_command,
               static_cast<unsigned long long>(printed), static_cast<unsigned long long>(datagrams));
  int status = output_failed ? kExitFailed : kExitOk;
  if (overruns > 0) {
    error(
        "lost notifications: the receive buffer overran %llu time(s), each time the kernel dropped one or more "
        "datagrams (they came faster than they were read and printed)",
        static_cast<unsigned long long>(overruns));
    status = kExitFailed;
  }
  if (unreadable > 0) {
    error("lost notifications: %llu datagram(s) could not be read", static_cast<unsigned long long>(unreadable));
    status = kExitFailed;
  }
  if (timed_out && count != 0 && printed < count) {
    error("timed out after %d ms with %llu of %llu records", timeout_ms, static_cast<unsigned long long>(printed),
          static_cast<unsigned long long>(count));
    status = kExitFailed;
  }
  return status;
}

}  // namespace

void add_kernel(CLI::App &app, common_options &options, action &run) {
  auto *sub = app.add_subcommand("kernel",
                                 "print the kernel's link, address, prefix and IPsec replay "
                                 "notifications as the library decodes them, one line each; Ctrl-C (SIGINT, SIGTERM "
                                 "or SIGHUP) stops, and a summary says what was lost");
  auto opts = std::make_shared<kernel_options>();
  add_common(sub, options);
  sub->add_option("OBJECT", opts->words,
                  "what to print, as ip monitor: link, addr, prefix, xfrm or all (the default), then optionally "
                  "dev NAME for one interface's records only (by name: an interface made later is followed from "
                  "its first message)")
      ->type_name("OBJECT... [dev NAME]");
  add_number(sub, "--count", opts->count, 0, INT64_MAX, "stop after N records (0: no limit)")->type_name("N");
  add_timeout(sub, opts->timeout_ms,
              "stop after MS milliseconds; with --count, an exit status of 1 when fewer records came");
  sub->add_flag("-t,--timestamp", opts->timestamp,
                "print each record's arrival time first (local time with microseconds, as ip -ts monitor)");
  sub->callback([&options, &run, opts] { run = [&options, opts] { return run_kernel(options, *opts); }; });
}

}  // namespace kalvorctl
