#include "load_common.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace load {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

void raise_open_file_limit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

namespace {
std::string server_cpus;

// "2,3" or "4-7" as CPU numbers; empty when unreadable.
std::vector<int> cpu_numbers(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    try {
      const int lo = std::stoi(part.substr(0, dash));
      const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
      if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return {};
      for (int c = lo; c <= hi; ++c) out.push_back(c);
    } catch (const std::exception&) {
      return {};
    }
  }
  return out;
}

std::vector<std::uint64_t> cpu_times(std::vector<std::uint64_t>& busy) {
  std::ifstream in("/proc/stat");
  std::string line;
  std::vector<std::uint64_t> total;
  busy.clear();
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
    std::stringstream fields(line.substr(line.find(' ')));
    std::uint64_t v[8] = {};
    for (auto& x : v) fields >> x;
    const std::uint64_t idle = v[3] + v[4];
    std::uint64_t all = 0;
    for (auto x : v) all += x;
    total.push_back(all);
    busy.push_back(all - idle);
  }
  return total;
}
}  // namespace

bool pin_self(const std::string& list) {
  const auto cpus = cpu_numbers(list);
  if (cpus.empty()) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

void set_server_cpus(std::string list) { server_cpus = std::move(list); }

std::string machine_load(int sample_ms) {
  std::string out;
  {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    out = "load average " + a + " " + b + " " + c + "; CPU busy";
  }
  std::vector<std::uint64_t> busy0, busy1;
  const auto total0 = cpu_times(busy0);
  std::this_thread::sleep_for(std::chrono::milliseconds(sample_ms));
  const auto total1 = cpu_times(busy1);
  for (std::size_t i = 0; i < total0.size() && i < total1.size(); ++i) {
    const auto dt = total1[i] - total0[i];
    const auto pct = dt == 0 ? 0 : (100 * (busy1[i] - busy0[i]) + dt / 2) / dt;
    out += " " + std::to_string(i) + ":" + std::to_string(pct) + "%";
  }
  return out;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks, start after ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string server_label() {
  const char* other = std::getenv("QV_BENCH_SERVER");
  return other && *other ? other : "built beside the bench";
}

// QV_BENCH_SERVER runs another build of the server (an earlier one, to compare).
static std::string server_binary(std::string binary) {
  if (!binary.empty()) return binary;
  const char* other = std::getenv("QV_BENCH_SERVER");
  return other && *other ? other : QV_SERVER_BIN;
}

Server::Server(bool with_admin, const std::function<void(const std::filesystem::path&)>& seed, std::string binary,
               std::map<std::string, std::string> settings)
    : binary_(server_binary(std::move(binary))), with_admin_(with_admin), settings_(std::move(settings)) {
  if (seed) seed(dir_ / "data");
  start();
}

void Server::start() {
  port_ = support::free_port();
  support::ProcessOptions o;
  o.binary = binary_;
  for (const auto& [name, value] : settings_) o.env[name] = value;
  if (!server_cpus.empty()) {
    o.binary = "/usr/bin/taskset";
    o.args = {"-c", server_cpus, binary_};
  }
  o.env["QUORVANE_DATA"] = (dir_ / "data").string();
  o.env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(port_);
  if (with_admin_) {
    admin_port_ = support::free_port();
    o.env["QUORVANE_ADMIN_PORT"] = std::to_string(admin_port_);
  }
  process_ = std::make_unique<support::Process>(std::move(o));
  started_ = process_->wait_for_output("listening on");
}

void Server::restart() {
  process_.reset();
  start();
}

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  return out;
}

bool read_flags(int argc, char** argv, std::initializer_list<Flag> flags) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const Flag* flag = nullptr;
    for (const Flag& f : flags)
      if (f.name == name) flag = &f;
    if (!flag) return false;
    if (flag->text) {
      *flag->text = argv[i + 1];
      continue;
    }
    const int v = std::atoi(argv[i + 1]);
    if (v <= 0) return false;
    *flag->number = std::min(v, flag->max);
  }
  return argc % 2 == 1;
}

void settle(pid_t pid, std::chrono::seconds at_most) {
  const auto until = std::chrono::steady_clock::now() + at_most;
  double before = cpu_seconds(pid);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = cpu_seconds(pid);
    if (now - before < 0.05) return;
    before = now;
  }
}

void wait_while_progressing(const std::function<bool()>& done, const std::function<long()>& count,
                            std::chrono::milliseconds grace) {
  auto progress_at = std::chrono::steady_clock::now();
  long seen = -1;
  while (!done()) {
    if (const long now = count(); now != seen) {
      seen = now;
      progress_at = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progress_at > grace) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<Account> register_all(Server& server, int n, const std::string& prefix, const std::string& password) {
  std::vector<std::optional<Account>> got(static_cast<std::size_t>(n));
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::min(n, 8); ++t)
    pool.emplace_back([&] {
      for (int i = next++; i < n; i = next++)
        for (int attempt = 0; attempt < 4 && !got[static_cast<std::size_t>(i)]; ++attempt)
          if (auto a = server.register_member(prefix + std::to_string(i) + "a" + std::to_string(attempt), password))
            got[static_cast<std::size_t>(i)] = std::move(*a);
    });
  for (auto& t : pool) t.join();
  std::vector<Account> out;
  for (auto& a : got)
    if (a) out.push_back(std::move(*a));
  return out;
}

tcp::endpoint Server::endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

std::expected<Account, std::string> Server::register_member(const std::string& username,
                                                            const std::string& password) {
  const json body = {{"credentials", {{"username", username}, {"password", password}}},
                     {"device", {{"name", "bench"}, {"platform", "linux"}}}};
  support::HttpReply reply;
  try {
    reply = support::http("127.0.0.1", port_,
                          {"POST", "/auth/register", body.dump(), {{"Content-Type", "application/json"}},
                           support::fresh_loopback_address()});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const std::string status = std::to_string(reply.status) + " " + reply.body;
  if (reply.status != 200) return std::unexpected(status);
  const json r = json::parse(reply.body, nullptr, false);
  if (r.is_discarded()) return std::unexpected(status);
  Account a;
  if (const auto t = r.find("token"); t != r.end() && t->is_object()) a.token = t->value("token", "");
  if (const auto acc = r.find("account"); acc != r.end() && acc->is_object()) a.user_id = acc->value("id", "");
  if (a.token.empty() || a.user_id.empty()) return std::unexpected(status);
  return a;
}

support::HttpReply Server::admin(const std::string& method, const std::string& path, const std::string& body) {
  support::HttpRequest r{method, path, body, {{"Host", "127.0.0.1:" + std::to_string(admin_port_)}}, {}};
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  return support::http("127.0.0.1", admin_port_, r);
}

std::string hello_frame(const std::string& token, const std::string& client_name,
                        const std::vector<std::string>& caps) {
  return json({{"v", 1},
               {"kind", "hello"},
               {"payload",
                {{"protocolVersions", {1}},
                 {"clientCaps", caps},
                 {"auth", token},
                 {"client", {{"name", client_name}, {"version", "1"}, {"platform", "linux"}}}}}})
      .dump();
}

std::string request_text(const std::string& id, const std::string& method, const json& params) {
  return json({{"v", 1}, {"kind", "req"}, {"id", id}, {"payload", {{"method", method}, {"params", params}}}}).dump();
}

std::string pong_text(const json& ping) {
  return json({{"v", 1}, {"kind", "pong"}, {"id", ping.value("id", json())}, {"payload", nullptr}}).dump();
}

// Writes one text message; false once the connection failed.
static asio::awaitable<bool> write_text(WsStream& ws, std::string_view text) {
  auto [ec, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

asio::awaitable<json> next_envelope(WsStream& ws, bool answer_pings) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return json();
    auto e = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!e.is_object()) continue;
    if (e.value("kind", "") != "ping") co_return e;
    // Keeps the heartbeat satisfied.
    if (answer_pings) co_await write_text(ws, pong_text(e));
  }
}

// memmem, not string_view::find: a needle that starts with a quote makes
// find stop at every quote of the JSON, and the skimming readers ran most
// of the client's time there.
static bool holds(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

asio::awaitable<bool> read_until(WsStream& ws, std::string kind, std::string id) {
  for (;;) {
    const json e = co_await next_envelope(ws);
    if (e.is_null()) co_return false;
    if (e.value("kind", "") == kind && (id.empty() || e.value("id", "") == id)) co_return true;
  }
}

// The transport's own calls, by stream.
static asio::awaitable<std::optional<std::string_view>> read_text(WsStream& ws, beast::flat_buffer& buffer) {
  buffer.clear();
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::nullopt;
  co_return std::string_view(static_cast<const char*>(buffer.cdata().data()), buffer.size());
}
static asio::awaitable<std::optional<std::string_view>> read_text(FrameStream& ws, beast::flat_buffer&) {
  return ws.next_text();
}
static asio::awaitable<bool> write_text(FrameStream& ws, std::string_view text) { return ws.send_text(text); }

// The next message's text in `buffer`, a ping answered on the way (empty
// text); none when the connection failed. Only a text that names a ping is
// parsed here.
template <class Stream>
static asio::awaitable<std::optional<std::string_view>> next_text_of(Stream& ws, beast::flat_buffer& buffer) {
  const auto text = co_await read_text(ws, buffer);
  if (!text || !holds(*text, "\"ping\"")) co_return text;
  const json e = json::parse(*text, nullptr, false);
  if (!e.is_object() || e.value("kind", "") != "ping") co_return text;
  co_await write_text(ws, pong_text(e));
  co_return std::string_view();
}

asio::awaitable<bool> skim_message(WsStream& ws, beast::flat_buffer& buffer) {
  co_return (co_await next_text_of(ws, buffer)).has_value();
}
asio::awaitable<bool> skim_message(FrameStream& ws) {
  beast::flat_buffer unused;
  co_return (co_await next_text_of(ws, unused)).has_value();
}

// Only a message that names the id (or a ping) is parsed: a member that
// writes while every other member's writes reach it took both client CPUs
// parsing their frames, and the figures were the client's.
template <class Stream>
static asio::awaitable<json> call_on(Stream& ws, std::string id, std::string method, json params) {
  if (!co_await write_text(ws, request_text(id, method, params))) co_return json();
  const std::string quoted_id = json(id).dump();
  beast::flat_buffer buffer;
  for (;;) {
    const auto text = co_await next_text_of(ws, buffer);
    if (!text) co_return json();
    if (!holds(*text, quoted_id)) continue;
    const json e = json::parse(*text, nullptr, false);
    if (e.is_object() && e.value("kind", "") == "res" && e.value("id", "") == id) co_return e.value("payload", json());
  }
}

asio::awaitable<json> call(WsStream& ws, std::string id, std::string method, json params) {
  return call_on(ws, std::move(id), std::move(method), std::move(params));
}
asio::awaitable<json> call(FrameStream& ws, std::string id, std::string method, json params) {
  return call_on(ws, std::move(id), std::move(method), std::move(params));
}

asio::awaitable<bool> open_session(WsStream& ws, tcp::endpoint ep, std::string hello, std::string* why) {
  auto failed = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return failed("connect: " + cec.message());
  // Small frames must not wait on the client's side for the previous one's
  // acknowledgement.
  beast::error_code nec;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nec);
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/ws", asio::as_tuple(asio::use_awaitable));
  if (hec) co_return failed("upgrade: " + hec.message());
  ws.text(true);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return failed("hello: " + wec.message());
  // A refusal comes as an error envelope with the close code, then the close.
  std::string refusal;
  for (;;) {
    const json e = co_await next_envelope(ws);
    if (e.is_null()) break;
    const std::string kind = e.value("kind", "");
    if (kind == "welcome") co_return true;
    if (kind == "error") refusal = e.contains("payload") ? e["payload"].dump() : std::string("error");
  }
  const auto& reason = ws.reason();
  if (!refusal.empty()) co_return failed("refused " + refusal);
  co_return failed(reason.code != 0 ? "closed " + std::to_string(reason.code) + " " + std::string(reason.reason.c_str())
                                    : std::string("no welcome"));
}

void drop(WsStream& ws) {
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}

void drop(FrameStream& ws) { ws.close(); }

asio::awaitable<bool> FrameStream::connect(tcp::endpoint ep, std::string* why) {
  auto failed = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  auto [cec] = co_await socket_.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return failed("connect: " + cec.message());
  beast::error_code nec;
  socket_.set_option(tcp::no_delay(true), nec);
  auto [wec, wn] =
      co_await asio::async_write(socket_, asio::buffer(kUpgradeRequest), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return failed("upgrade: " + wec.message());
  // The reply's head; what follows it is already frames.
  for (;;) {
    const std::string_view got(in_.data(), end_);
    if (const auto at = got.find("\r\n\r\n"); at != std::string_view::npos) {
      if (!got.starts_with("HTTP/1.1 101")) co_return failed("upgrade: " + std::string(got.substr(0, got.find('\r'))));
      begin_ = at + 4;
      co_return true;
    }
    if (end_ == in_.size()) co_return failed("upgrade: no end of the reply's head");
    auto [rec, rn] = co_await socket_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                                                       asio::as_tuple(asio::use_awaitable));
    if (rec) co_return failed("upgrade: " + rec.message());
    end_ += rn;
  }
}

asio::awaitable<bool> FrameStream::fill(std::size_t n) {
  if (begin_ == end_) begin_ = end_ = 0;
  while (end_ - begin_ < n) {
    if (begin_ + n > in_.size()) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (n > in_.size()) in_.resize(std::max(n, 2 * in_.size()));
    }
    auto [ec, got] = co_await socket_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    end_ += got;
  }
  co_return true;
}

std::string client_frame(unsigned char opcode, std::string_view payload, std::uint32_t key) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int shift : {8, 0}) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  char mask[4];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<char>((key >> (8 * i)) & 0xFF);
  f.append(mask, 4);
  const std::size_t at = f.size();
  f.append(payload);
  if (key != 0)
    for (std::size_t i = 0; i < n; ++i) f[at + i] ^= mask[i % 4];
  return f;
}

std::optional<Frame> next_frame(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(data[0]);
  const auto b1 = static_cast<unsigned char>(data[1]);
  std::size_t header = 2;
  std::uint64_t length = b1 & 0x7F;
  const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (data.size() < header + extra) return std::nullopt;
  if (extra > 0) {
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(data[2 + i]);
    header += extra;
  }
  if (b1 & 0x80) header += 4;  // servers do not mask; skipped if one did
  if (data.size() - header < length) return std::nullopt;
  return Frame{static_cast<unsigned char>(b0 & 0x0F), (b0 & 0x80) != 0, data.substr(header, length),
               header + static_cast<std::size_t>(length)};
}

asio::awaitable<std::optional<std::string_view>> FrameStream::next_text() {
  for (;;) {
    const auto f = next_frame(std::string_view(in_.data() + begin_, end_ - begin_));
    if (!f) {
      const bool more = co_await fill(end_ - begin_ + 1);
      if (!more) co_return std::nullopt;
      continue;
    }
    begin_ += f->size;
    if (f->opcode == 0x8) co_return std::nullopt;  // the server's close
    if (f->opcode == 0x9) {
      const std::string payload(f->payload);
      const bool sent = co_await send_frame(0xA, payload);
      if (!sent) co_return std::nullopt;
      continue;
    }
    if (f->opcode != 0x0 && f->opcode != 0x1 && f->opcode != 0x2) continue;
    if (f->opcode != 0x0) message_.clear();
    if (f->fin && f->opcode != 0x0) co_return f->payload;
    message_.append(f->payload);
    if (f->fin) co_return std::string_view(message_);
  }
}

asio::awaitable<bool> FrameStream::send_frame(unsigned char opcode, std::string_view payload) {
  // Clients must mask; the key need not be secret here.
  mask_ ^= mask_ << 13;
  mask_ ^= mask_ >> 17;
  mask_ ^= mask_ << 5;
  out_ = client_frame(opcode, payload, mask_);
  auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
  (void)written;
  co_return !ec;
}

asio::awaitable<bool> FrameStream::send_text(std::string_view text) { return send_frame(0x1, text); }

void FrameStream::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

asio::awaitable<bool> open_session(FrameStream& ws, tcp::endpoint ep, std::string hello, std::string* why) {
  if (!co_await ws.connect(ep, why)) co_return false;
  if (!co_await ws.send_text(hello)) {
    if (why) *why = "hello: not sent";
    co_return false;
  }
  // A refusal comes as an error envelope with the close code, then the close.
  beast::flat_buffer unused;
  std::string refusal;
  for (;;) {
    const auto text = co_await next_text_of(ws, unused);
    if (!text) break;
    const json e = json::parse(*text, nullptr, false);
    if (!e.is_object()) continue;
    const std::string kind = e.value("kind", "");
    if (kind == "welcome") co_return true;
    if (kind == "error") refusal = e.contains("payload") ? e["payload"].dump() : std::string("error");
  }
  if (why) *why = refusal.empty() ? std::string("no welcome") : "refused " + refusal;
  co_return false;
}

std::size_t count_occurrences(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::string save_server_log(const Server& server, const std::string& name) {
  const auto log = std::filesystem::temp_directory_path() / (name + ".log");
  std::ofstream(log) << server.err();
  return log.string();
}

std::optional<std::string> owner_and_members(Server& server, Runner& runner, int n, const std::string& prefix,
                                             const std::string& password, const std::string& client_name,
                                             std::vector<std::unique_ptr<Session>>& clients) {
  const auto accounts = register_all(server, n, prefix, password);
  if (static_cast<int>(accounts.size()) != n)
    return "only " + std::to_string(accounts.size()) + " of " + std::to_string(n) + " members registered";
  const auto granted = server.admin("PUT", "/admin/members/" + accounts[0].user_id + "/roles",
                                    R"({"roleIds":["role_owner","role_member"]})");
  if (granted.status != 200) return "owner role not granted: " + std::to_string(granted.status) + " " + granted.body;
  clients.clear();
  for (std::size_t i = 0; i < accounts.size(); ++i) clients.push_back(std::make_unique<Session>(runner.ioc));
  if (auto why = connect_all(clients, accounts, server.endpoint(), client_name)) return "sign-in failed: " + *why;
  return std::nullopt;
}

std::string answer_of(const nlohmann::json& payload) {
  if (payload.is_null()) return "connection ended";
  if (payload.contains("result")) return "ok";
  const nlohmann::json e = payload.value("error", nlohmann::json::object());
  return std::to_string(e.value("code", 0)) + " " + e.value("message", std::string());
}

void print_timings(const char* what, const std::vector<Timing>& calls, const char* unit, int width) {
  std::vector<double> ms;
  std::map<std::string, int> failed;
  for (const auto& c : calls) {
    ms.push_back(c.ms);
    if (c.answer != "ok") ++failed[c.answer];
  }
  if (ms.empty()) {
    std::printf("  %-*s no %s\n", width, what, unit);
    return;
  }
  int failures = 0;
  std::string by_answer;
  for (const auto& [answer, n] : failed) {
    failures += n;
    by_answer += (by_answer.empty() ? " (" : ", ") + std::to_string(n) + " x " + answer;
  }
  if (!by_answer.empty()) by_answer += ")";
  std::printf("  %-*s %6zu %-8s p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms   failures %d%s\n", width, what, ms.size(),
              unit, percentile(ms, 0.50), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()), failures,
              by_answer.c_str());
}

boost::asio::awaitable<void> send_loop(Session& c, SendLog& log, std::string channel, int index, int rate, long most) {
  return send_every(c, log, std::move(channel), index, std::chrono::microseconds(1'000'000 / rate), most);
}

boost::asio::awaitable<void> send_every(Session& c, SendLog& log, std::string channel, int index,
                                        std::chrono::microseconds every, long most) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pace(ex);
  auto next = std::chrono::steady_clock::now();
  for (long i = 0; i < most && !log.stop.load(); ++i) {
    next += every;
    nlohmann::json params = nlohmann::json::object();
    params["channelId"] = channel;
    params["body"] = "member " + std::to_string(index) + " says " + std::to_string(i);
    std::string id = "s" + std::to_string(i);
    const std::int64_t sent = now_ns();
    const nlohmann::json payload = co_await call(*c.ws, std::move(id), std::string("message.send"), std::move(params));
    const double ms = static_cast<double>(now_ns() - sent) / 1e6;
    const std::string answer = answer_of(payload);
    {
      std::lock_guard lock(log.mu);
      log.sends.push_back({sent, ms, answer});
    }
    if (answer == "connection ended") break;
    if (next > std::chrono::steady_clock::now()) {
      pace.expires_at(next);
      co_await pace.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
      next = std::chrono::steady_clock::now();
    }
  }
  log.running.fetch_sub(1);
}

}  // namespace load
