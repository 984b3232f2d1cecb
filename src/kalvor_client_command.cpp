// SPDX-License-Identifier: Apache-2.0
// The client's command exchange with the daemon: pings and user commands
// over its command socket.
// The module's name in log descriptors and assertions.
#define KALVOR_LOG_SOURCE "src/kalvor_client.cpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kalvor_client.h"
#include "kalvor_interrupt.h"
#include "kalvor_log.h"
#include "kalvor_unix.h"

namespace {

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

// The reply buffer of one exchange; the command channel reads at most
// KALVOR_UNIX_RSP_MAX_LEN bytes of it.
constexpr size_t kReplyBufSize = 16384;
static_assert(kReplyBufSize >= KALVOR_UNIX_RSP_MAX_LEN);

// Encodes the request and exchanges it with the daemon. 0 with a reply of 1 to
// KALVOR_UNIX_RSP_MAX_LEN bytes in reply and reply_len, or -1 after logging
// under the caller's name.
int exchange(const char *func, const kalvor_nl_event_info &request, heap_ptr<char> &reply, uint32_t &reply_len,
             int32_t timeout_ms) {
  char *encoded_raw = nullptr;
  uint32_t encoded_len = 0;
  if (kalvor_nl_encode_kalvor_event(&request, &encoded_raw, &encoded_len) != 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Failed to encode message", func);
    return -1;
  }
  heap_ptr<char> encoded(encoded_raw);
  if (encoded == nullptr || encoded_len == 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Invalid buffer allocated", func);
    return -1;
  }
  reply.reset(static_cast<char *>(std::malloc(kReplyBufSize)));
  if (reply == nullptr) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Failed to allocate buffer", func);
    return -1;
  }
  std::memset(reply.get(), 0, sizeof(uint32_t));
  reply_len = 0;
  char *reply_raw = reply.get();
  if (kalvor_unix_ipc_send_msg(encoded.get(), static_cast<int>(encoded_len), &reply_raw, &reply_len, timeout_ms) != 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): kalvor_unix_send_msg failed", func);
    return -1;
  }
  if (reply_raw == nullptr) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Error in recv", func);
    return -1;
  }
  if (reply_len == 0) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Client closed socket", func);
    return -1;
  }
  // A failed read leaves all bits set: that is no reply at all, and the
  // decoder must never look past what the read can have written.
  if (reply_len > KALVOR_UNIX_RSP_MAX_LEN) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Error in recv", func);
    return -1;
  }
  return 0;
}

heap_ptr<kalvor_nl_event_info> new_request(const char *func) {
  heap_ptr<kalvor_nl_event_info> request(
      static_cast<kalvor_nl_event_info *>(std::malloc(sizeof(kalvor_nl_event_info))));
  if (request == nullptr) {
    KALVOR_LOG_AS_(func, KALVOR_LOG_ERROR, "%s(): Failed to allocate buffer", func);
    return request;
  }
  std::memset(request.get(), 0, sizeof(kalvor_nl_event_info));
  return request;
}

}  // namespace

extern "C" {

KALVOR_API int kalvor_client_send_ping_msg(int32_t timeout_ms) {
  const kalvor::no_cancel no_cancel;
  kalvor_log_func_entry();
  int result = -1;
  heap_ptr<char> reply;
  uint32_t reply_len = 0;
  if (auto request = new_request(__func__); request != nullptr) {
    request->event = KALVOR_EVENT_PING;
    if (exchange(__func__, *request, reply, reply_len, timeout_ms) == 0) {
      std::memset(request.get(), 0, sizeof(kalvor_nl_event_info));
      if (kalvor_nl_decode_kalvor_event(reply.get(), reply_len, request.get()) != 0) {
        kalvor_log(KALVOR_LOG_ERROR, "%s(): kalvor_nl_decode_kalvor_event failed", __func__);
      } else if (request->event != KALVOR_EVENT_PING_RESP) {
        kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid event received in response", __func__);
      } else {
        result = 0;
      }
    }
  }
  kalvor_log_func_exit();
  return result;
}

KALVOR_API int kalvor_client_send_user_cmd(uint32_t cmd, const kalvor_cmd_data *cmd_data, kalvor_nl_event_info *reply,
                                           int32_t timeout_ms) {
  const kalvor::no_cancel no_cancel;
  kalvor_log_func_entry();
  if (cmd_data == nullptr || reply == nullptr) {
    kalvor_log(KALVOR_LOG_ERROR, "%s(): Invalid input arguments", __func__);
    kalvor_log_func_exit();
    return -1;
  }
  int result = -1;
  heap_ptr<char> reply_buf;
  uint32_t reply_len = 0;
  if (auto request = new_request(__func__); request != nullptr) {
    request->param_mask = KALVOR_EVT_PARAM_USER_CMD | KALVOR_EVT_PARAM_CMD_DATA;
    request->event = KALVOR_EVENT_USER_CMD;
    request->user_cmd = cmd;
    std::memcpy(&request->cmd_data, cmd_data, sizeof request->cmd_data);
    if (exchange(__func__, *request, reply_buf, reply_len, timeout_ms) == 0) {
      if (kalvor_nl_decode_kalvor_event(reply_buf.get(), reply_len, reply) != 0) {
        kalvor_log(KALVOR_LOG_ERROR, "%s(): kalvor_nl_decode_kalvor_event failed", __func__);
      } else {
        result = 0;
      }
    }
  }
  kalvor_log_func_exit();
  return result;
}

}  // extern "C"
