// The params records the RPC methods read, in array and object form. An input
// is the record's name, a line break and the params text; the table below
// lists every record (add a line, and a seed or two in corpus/params/, for
// each new one).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include <castrel/registry.hpp>
#include <hubbus/records.hpp>
#include <nlohmann/json.hpp>
#include <presence/records.hpp>
#include <records/rpc.hpp>
#include <records/session.hpp>
#include <wire/entry.hpp>

#include "checks.hpp"
#include "rpc/chat/chat_records.hpp"

namespace {

// The method entry point (with its null rule and fixed error) and the plain
// value read agree; then the three reading paths and the written forms.
template <class R>
void check_params(std::string_view text) {
  if (auto parsed = wire::parse_json(text)) {
    auto entry = wire::read_params<R>("fuzz.method", nlohmann::json(*parsed), wire::NullParams::refuse);
    auto plain = wire::read_value<R>(nlohmann::json(*parsed));
    fuzz::expect(entry.has_value() == plain.has_value(), "the params entry point and the value read disagree");
    if (!entry) {
      fuzz::expect(entry.error().code == 400 && entry.error().message == "invalid fuzz.method params",
                   "params refusal is not the fixed 400", entry.error().message);
    } else {
      fuzz::expect(wire::write_text(*entry) == wire::write_text(*plain), "params entry point read another record");
    }
  }
  fuzz::check_record<R>(text);
}

struct ParamsRecord {
  std::string_view name;
  void (*check)(std::string_view text);
};

template <class R>
constexpr ParamsRecord params_record() {
  return {wire::Schema<R>::name, &check_params<R>};
}

constexpr ParamsRecord kParamsRecords[] = {
    // chat, calls, typing
    params_record<rpc::ChannelCreateParams>(),
    params_record<rpc::ChannelPatchParams>(),
    params_record<rpc::IdParam>(),
    params_record<rpc::CategoryCreateParams>(),
    params_record<rpc::CategoryUpdateParams>(),
    params_record<rpc::ChannelIdParams>(),
    params_record<rpc::MessageListParams>(),
    params_record<rpc::MessageSendParams>(),
    params_record<rpc::MessageEditParams>(),
    params_record<rpc::MessageIdParams>(),
    params_record<rpc::MessageReactParams>(),
    params_record<rpc::MessageSearchParams>(),
    params_record<rpc::CallMuteParams>(),
    params_record<rpc::CallScreenParams>(),
    params_record<records::TypingUpdate>(),
    // presence
    params_record<presence::PresenceUpdate>(),
    params_record<presence::CustomStatusParams>(),
    params_record<presence::ActivityParams>(),
    // hub queries and castrel lists
    params_record<records::UserResolveParams>(),
    params_record<hubbus::HubHistoryParams>(),
    params_record<castrel::SquadronParams>(),
    params_record<castrel::OperationParams>(),
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::set<std::string_view> names;
  for (const auto& r : kParamsRecords) {
    if (!names.insert(r.name).second) {
      std::fprintf(stderr, "two params records are named %.*s\n", static_cast<int>(r.name.size()), r.name.data());
      std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  const auto line = input.find('\n');
  if (line == std::string_view::npos) return -1;
  const auto name = input.substr(0, line);
  for (const auto& r : kParamsRecords) {
    if (r.name == name) {
      r.check(input.substr(line + 1));
      return 0;
    }
  }
  return -1;  // not a record of the table: not worth keeping
}
