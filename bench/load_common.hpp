#pragma once
// What the load clients share: the server they start, accounts,
// signed-in WebSocket sessions, percentiles and the server's memory.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace load {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Lifts the open-file limit to its hard maximum; the server started
// afterwards inherits it.
void raise_open_file_limit();

// Pins this process to the CPUs of `list` ("2,3" or "4-5"); false when the
// list is unreadable or refused. Call it before any thread is started.
bool pin_self(const std::string& list);

// The CPUs the servers started afterwards run on ("" : anywhere); they are
// started through taskset.
void set_server_cpus(std::string list);

// One line on the machine's load: the load averages and the busy share of
// every CPU over `sample_ms`, to print beside the figures.
std::string machine_load(int sample_ms = 1000);

// User plus system CPU time the process has used so far, in seconds.
double cpu_seconds(pid_t pid);

// The steady clock in nanoseconds, for send and delivery stamps.
std::int64_t now_ns();

// VmRSS of the process in KiB, 0 when it cannot be read.
std::uint64_t rss_kib(pid_t pid);

// The value below which a share `p` (0..1) of the samples fall; 0 when empty.
double percentile(std::vector<double> samples, double p);

struct Account {
  std::string token;
  std::string user_id;
};

// The release server built beside the bench, on a free loopback port with a
// temporary data folder; ended when this goes away.
// Which server the bench runs: the QV_BENCH_SERVER build, or "built beside
// the bench".
std::string server_label();

class Server {
 public:
  // `seed`, when given, writes into the data folder before the server starts;
  // `binary` empty: the one QV_BENCH_SERVER names, else the server built
  // beside the bench; `settings`, environment variables of the server.
  explicit Server(bool with_admin = false, const std::function<void(const std::filesystem::path&)>& seed = {},
                  std::string binary = {}, std::map<std::string, std::string> settings = {});

  // Stops the server and starts it again on the same data folder (fresh
  // ports): what was seeded meanwhile is read afresh, sessions stay valid.
  void restart();

  // False when the server did not report that it listens; err() says why.
  bool started() const { return started_; }
  std::string err() const { return process_->err(); }
  pid_t pid() const { return process_->pid(); }
  // The server binary it runs (for the one-shot commands on its data folder).
  const std::string& binary() const { return binary_; }
  unsigned short port() const { return port_; }
  // The server's data folder; store libraries may read and seed it while it runs.
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  boost::asio::ip::tcp::endpoint endpoint() const;

  // Registers a member from a fresh loopback address, so that the
  // per-address registration limit never applies. Safe to call from several
  // threads at once. The error is the reply's status and body.
  std::expected<Account, std::string> register_member(const std::string& username, const std::string& password);

  // A request to the admin plane (only when started with_admin).
  support::HttpReply admin(const std::string& method, const std::string& path, const std::string& body = {});

 private:
  void start();

  support::TempDir dir_{"qv-load"};
  std::string binary_;
  bool with_admin_ = false;
  std::map<std::string, std::string> settings_;
  unsigned short port_ = 0;
  unsigned short admin_port_ = 0;
  std::unique_ptr<support::Process> process_;
  bool started_ = false;
};

// "10,100,1000" as numbers; empty items are skipped.
std::vector<int> parse_list(const std::string& text);

// One "--name value" option of a bench: a whole number above 0 (capped at
// `max`) or, with `text`, the value as it is.
struct Flag {
  std::string_view name;
  int* number = nullptr;
  int max = 2'000'000'000;
  std::string* text = nullptr;
};
// Reads the arguments as "--name value" pairs of these flags; false for a
// flag not among them, a value left out or a number that is not above 0.
bool read_flags(int argc, char** argv, std::initializer_list<Flag> flags);

// Waits until the server's CPU time stops growing (it has worked off what
// came before), at most `at_most`.
void settle(pid_t pid, std::chrono::seconds at_most = std::chrono::seconds(30));

// Waits until `done` holds, or until `count` has stayed the same for `grace`.
void wait_while_progressing(const std::function<bool()>& done, const std::function<long()>& count,
                            std::chrono::milliseconds grace);

// Registers n members named <prefix><i>a<attempt> on 8 threads, each tried up
// to 4 times; those registered, in index order.
std::vector<Account> register_all(Server& server, int n, const std::string& prefix, const std::string& password);

// The hello frame signing a client in with a session token.
std::string hello_frame(const std::string& token, const std::string& client_name,
                        const std::vector<std::string>& caps);

// A "req" envelope's text.
std::string request_text(const std::string& id, const std::string& method, const nlohmann::json& params);
// The "pong" envelope's text that answers `ping`.
std::string pong_text(const nlohmann::json& ping);
// The upgrade request of a client that speaks WebSocket frames itself.
inline constexpr std::string_view kUpgradeRequest =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The next envelope from the server other than a ping, answering the pings
// on the way unless told not to (a client whose writer runs beside its
// reader; its own requests keep the heartbeat satisfied); null when the
// connection ended. Answering must not overlap another write on `ws`.
boost::asio::awaitable<nlohmann::json> next_envelope(WsStream& ws, bool answer_pings = true);
// Takes in the next message and answers it when it is a ping, parsing
// nothing else: a reader that only has to keep up. False once the
// connection ended.
boost::asio::awaitable<bool> skim_message(WsStream& ws, boost::beast::flat_buffer& buffer);

// Reads until an envelope of `kind` (and with `id`, when given) arrives,
// answering the server's pings meanwhile. Must not run while another write
// on `ws` may be in flight.
boost::asio::awaitable<bool> read_until(WsStream& ws, std::string kind, std::string id = {});

// Sends request `id` and reads until its answer, answering the server's pings
// on the way: the answer's payload, or null when the connection failed. Must
// not run while another write on `ws` may be in flight.
boost::asio::awaitable<nlohmann::json> call(WsStream& ws, std::string id, std::string method,
                                            nlohmann::json params);

// Connects, sends the hello and waits for the welcome. `ws` must be a fresh
// stream; on false it is unusable, and `why` (when given) says what failed.
boost::asio::awaitable<bool> open_session(WsStream& ws, boost::asio::ip::tcp::endpoint ep, std::string hello,
                                          std::string* why = nullptr);

// A client frame: FIN, the opcode and the payload masked with `key` (zero
// leaves the payload as it is).
std::string client_frame(unsigned char opcode, std::string_view payload, std::uint32_t key = 0);

// One complete server frame at the start of `data`: its opcode, FIN, payload
// and size; none while it is incomplete.
struct Frame {
  unsigned char opcode = 0;
  bool fin = false;
  std::string_view payload;
  std::size_t size = 0;
};
std::optional<Frame> next_frame(std::string_view data);

// A WebSocket client that reads what has arrived in one receive and takes
// the frames out of it in place: a bench with many members on few CPUs
// spent most of its time (and the answers' latency) in a read per frame.
// One coroutine at a time uses it, as with WsStream.
class FrameStream {
 public:
  template <class Executor>
  explicit FrameStream(const Executor& ex) : socket_(ex) {}
  // Connects and upgrades to a WebSocket at /ws; `why` says what failed.
  boost::asio::awaitable<bool> connect(boost::asio::ip::tcp::endpoint ep, std::string* why);
  boost::asio::awaitable<bool> send_text(std::string_view text);
  // The next message's text, valid until the next call (control pings are
  // answered on the way); none once the connection ended or failed.
  boost::asio::awaitable<std::optional<std::string_view>> next_text();
  void close();

 private:
  // Until at least `n` bytes from begin_ have arrived.
  boost::asio::awaitable<bool> fill(std::size_t n);
  boost::asio::awaitable<bool> send_frame(unsigned char opcode, std::string_view payload);

  boost::asio::ip::tcp::socket socket_;
  std::vector<char> in_ = std::vector<char>(64 * 1024);
  std::size_t begin_ = 0, end_ = 0;
  std::string message_;  // a message that came in fragments
  std::string out_;
  std::uint32_t mask_ = 0x5a17c3e9u;
};

boost::asio::awaitable<bool> open_session(FrameStream& ws, boost::asio::ip::tcp::endpoint ep, std::string hello,
                                          std::string* why = nullptr);
boost::asio::awaitable<nlohmann::json> call(FrameStream& ws, std::string id, std::string method,
                                            nlohmann::json params);
boost::asio::awaitable<bool> skim_message(FrameStream& ws);
void drop(FrameStream& ws);

// One client connection and the strand its coroutines run on.
struct Session {
  explicit Session(boost::asio::io_context& ioc) : strand(boost::asio::make_strand(ioc)) {}
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  std::optional<WsStream> ws;
  bool ok = false;
  std::string why;
};

// Signs client i in as account i (a fresh stream on the client's strand, up
// to 4 attempts each) and waits until every client is done. A client has
// `strand`, `ws` (an optional stream), `ok` and `why`. The first failure's
// reason, or none when all are in.
template <class C>
std::optional<std::string> connect_all(std::vector<std::unique_ptr<C>>& clients, const std::vector<Account>& accounts,
                                       boost::asio::ip::tcp::endpoint ep, const std::string& client_name) {
  std::atomic<std::size_t> connected{0};
  for (std::size_t i = 0; i < clients.size(); ++i) {
    C& c = *clients[i];
    boost::asio::co_spawn(
        c.strand,
        [&c, &connected, hello = hello_frame(accounts[i].token, client_name, {}), ep]() -> boost::asio::awaitable<void> {
          for (int attempt = 0; attempt < 4 && !c.ok; ++attempt) {
            c.ws.emplace(c.strand);
            c.ok = co_await open_session(*c.ws, ep, hello, &c.why);
          }
          connected.fetch_add(1);
        },
        boost::asio::detached);
  }
  while (connected.load() < clients.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& c : clients)
    if (!c->ok) return c->why;
  return std::nullopt;
}

// An io_context run by a pool of threads until stop() (or the end).
class Runner {
 public:
  explicit Runner(int threads) {
    for (int t = 0; t < threads; ++t) pool_.emplace_back([this] { ioc.run(); });
  }
  ~Runner() { stop(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Lets the threads finish once no work is left, and joins them.
  void stop() {
    guard_.reset();
    for (auto& t : pool_)
      if (t.joinable()) t.join();
  }

  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(ioc);
  std::vector<std::thread> pool_;
};

// Runs the coroutine `fn` on the client's strand and waits for it from this
// thread.
template <class C, class F>
void on_strand(C& c, F fn) {
  std::atomic<bool> done{false};
  boost::asio::co_spawn(
      c.strand,
      [&]() -> boost::asio::awaitable<void> {
        co_await fn();
        done.store(true);
      },
      boost::asio::detached);
  while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Opens a fresh stream for `c` and signs it in with `token`, waiting from this
// thread; on false `c.why` says what failed.
template <class C>
bool sign_in(C& c, boost::asio::ip::tcp::endpoint ep, const std::string& token, const std::string& client_name) {
  c.ws.emplace(c.strand);
  on_strand(c, [&]() -> boost::asio::awaitable<void> {
    c.ok = co_await open_session(*c.ws, ep, hello_frame(token, client_name, {}), &c.why);
  });
  return c.ok;
}

// How often `needle` occurs in `text`.
std::size_t count_occurrences(const std::string& text, std::string_view needle);

// The server's standard error, kept in the temporary folder as `name`.log for
// a run that went wrong; returns the file's path.
std::string save_server_log(const Server& server, const std::string& name);

// Shuts the socket without the closing handshake.
void drop(WsStream& ws);

// `n` members registered, the first made owner (so that it may create
// channels), and each signed in on a session of the runner's: the reason
// when any of it failed.
std::optional<std::string> owner_and_members(Server& server, Runner& runner, int n, const std::string& prefix,
                                             const std::string& password, const std::string& client_name,
                                             std::vector<std::unique_ptr<Session>>& clients);

// One timed request: when it went out, how long its answer took, and the
// answer: "ok", "<code> <message>" or "connection ended".
struct Timing {
  std::int64_t sent_ns = 0;
  double ms = 0;
  std::string answer;
};
std::string answer_of(const nlohmann::json& payload);

// One line: how many, their p50, p99 and max, and the failures by answer;
// `what` in a column `width` wide.
void print_timings(const char* what, const std::vector<Timing>& calls, const char* unit = "sends", int width = 24);

// The sends of members into a channel, and when they stop.
struct SendLog {
  std::mutex mu;
  std::vector<Timing> sends;
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
};

// Member `index` sends `rate` messages a second into `channel` until the
// log says stop (at most `most`), each timed into the log; lowers `running`
// when it ends.
boost::asio::awaitable<void> send_loop(Session& c, SendLog& log, std::string channel, int index, int rate,
                                       long most = 100'000);
// The same, one message every `every` (rates below one a second).
boost::asio::awaitable<void> send_every(Session& c, SendLog& log, std::string channel, int index,
                                        std::chrono::microseconds every, long most = 100'000);

}  // namespace load
