#pragma once
// Session re-checks of many connections answered together: a re-check joins
// the batch waiting for the blocking pool, and one job reads the store once
// for all of them. Connections whose re-checks fall due together (their
// ticks share a grid) thus cost one pool hand-over and one store read.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "auth/service.hpp"

namespace ws {

class Rechecks : public std::enable_shared_from_this<Rechecks> {
 public:
  using Done = boost::asio::any_completion_handler<void(auth::SessionCheck)>;

  Rechecks(boost::asio::thread_pool& pool, std::shared_ptr<auth::AuthService> auth)
      : pool_(pool), auth_(std::move(auth)) {}

  // `done` gets the check on `executor`; Unavailable when the store could
  // not answer.
  void submit(std::string token_hash, std::string session_id, boost::asio::any_io_executor executor, Done done);

 private:
  struct Waiting {
    auth::AuthService::SessionToCheck session;
    boost::asio::any_io_executor executor;
    Done done;
  };
  // On the pool: answers what waits, batch after batch, until nothing does.
  void drain();

  boost::asio::thread_pool& pool_;
  std::shared_ptr<auth::AuthService> auth_;
  std::mutex mu_;
  std::vector<Waiting> waiting_;
  bool draining_ = false;
};

}  // namespace ws
