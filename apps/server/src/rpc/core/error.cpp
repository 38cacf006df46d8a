#include "rpc/core/error.hpp"

#include <utility>

#include "common/text.hpp"
#include "records/session.hpp"

namespace rpc {

// A message may name a file, whose name need not be UTF-8: the reply is text.
records::RpcErrorBody to_error_body(const RpcError& error) {
  return {error.code, common::lossy_utf8(error.message), error.kind};
}

records::RpcReply to_reply(RpcResult&& answer) {
  records::RpcReply reply;
  if (answer) {
    reply.result = std::move(*answer);
  } else {
    reply.error = to_error_body(answer.error());
  }
  return reply;
}

}  // namespace rpc
