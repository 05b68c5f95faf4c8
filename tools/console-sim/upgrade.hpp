#pragma once
// What the HTTP listener hands to the WebSocket side: the connection, on its
// own strand, and the upgrade request to accept.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http_listener.hpp"

namespace tavri::tools::console_sim {

struct Upgrade {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace tavri::tools::console_sim
