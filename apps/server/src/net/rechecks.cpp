/*
 * Queues re-checks and starts a drain on the pool only when none is running. The drain swaps out
 * the whole queue, asks the store once per batch and posts each answer to its connection's
 * executor. The mutex covers the queue and draining_, not the store read.
 */
#include "net/rechecks.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace ws {

namespace asio = boost::asio;

void Rechecks::submit(std::string token_hash, std::string session_id, asio::any_io_executor executor, Done done) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(Waiting{{std::move(token_hash), std::move(session_id)}, std::move(executor), std::move(done)});
    start = !draining_;
    draining_ = true;
  }
  if (start) asio::post(pool_, [self = shared_from_this()] { self->drain(); });
}

void Rechecks::drain() {
  for (;;) {
    std::vector<Waiting> batch;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        // Cleared under the same lock that saw the queue empty, so a later submit starts a new
        // drain and no entry is stranded.
        draining_ = false;
        return;
      }
      batch.swap(waiting_);
    }
    std::vector<auth::AuthService::SessionToCheck> sessions;
    sessions.reserve(batch.size());
    for (auto& w : batch) sessions.push_back(std::move(w.session));
    std::vector<auth::SessionCheck> checks;
    try {
      checks = auth_->recheck_sessions(sessions);
    } catch (...) {
      checks.clear();
    }
    // After a throw the list is empty, so a batch of 3 gets 3 Unavailable answers.
    checks.resize(batch.size(), auth::SessionCheck::Unavailable);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      asio::post(batch[i].executor, [done = std::move(batch[i].done), check = checks[i]]() mutable { std::move(done)(check); });
    }
  }
}

}  // namespace ws
