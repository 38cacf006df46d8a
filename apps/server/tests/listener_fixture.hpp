#pragma once
// The HTTP listener in-process on a loopback port, serving a router (and
// connection takeovers) on a thread of its own until the fixture goes away.

#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/server.hpp"

class InProcessListener {
 public:
  InProcessListener(std::shared_ptr<net::Router> router, boost::asio::ssl::context* tls, net::ServerLimits limits,
                    std::shared_ptr<const net::Upgrades> upgrades = nullptr)
      : acceptor_(ioc_) {
    net::tcp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(ioc_, net::serve(acceptor_, std::move(router), tls, limits, "accept failed: ",
                                           std::move(upgrades)),
                          boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~InProcessListener() {
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context ioc_;
  net::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};
