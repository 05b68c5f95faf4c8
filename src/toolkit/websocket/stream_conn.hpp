#pragma once
// Beast-backed connections. Only the network rooms include this header: it
// pulls in Asio and Beast. The connection code is compiled once, in
// stream_conn.cpp, for a plain and a TLS stream.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <string>
#include <utility>

#include "toolkit/net/runtime.hpp"
#include "toolkit/websocket/conn.hpp"

namespace tavri::toolkit::websocket {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Completes the server side of the handshake on an upgrade request already
// read from the stream; the connection is not started yet. The stream's
// executor must be a strand.
boost::asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<Conn>>> Accept(
    PlainStream stream, const UpgradeRequest& req, std::string remote, const ConnOptions& opt,
    net::Runtime& runtime);
boost::asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<Conn>>> Accept(
    TlsStream stream, const UpgradeRequest& req, std::string remote, const ConnOptions& opt, net::Runtime& runtime);

// Connects to host:port and completes the client side of the opening
// handshake for `target` within `timeout`; the connection (on a strand of its
// own) is not started yet.
boost::asio::awaitable<std::pair<Error, std::shared_ptr<Conn>>> Dial(std::string host, std::string port,
                                                                     std::string target, Duration timeout,
                                                                     const ConnOptions& opt, net::Runtime& runtime);

}  // namespace tavri::toolkit::websocket
